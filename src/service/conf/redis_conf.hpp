#pragma once
// The command-line options of package conf: redisServer and redisPassword, which say where the
// Redis server holding the statistics is and how to log in to it.
//
// Thread safety: RegisterOptions runs in main before the command line is parsed and before any
// other thread exists; the accessors may be called from any thread after parsing.

#include <string>

#include "platform/flag/flag.hpp"

namespace conf {

// Registers redisServer (default: the deployment's Redis address) and redisPassword (default
// empty) into `options`. REQUIRES: deployment settings installed; called once.
//
// Go-style packages would register these from a package initialiser. Here main calls this
// explicitly, first among the registrations: the order of static initialisers across
// translation units is unspecified, and the default depends on the installed settings.
void RegisterOptions(platform::flag::FlagSet& options);

// The parsed option values. REQUIRES: the command line has been parsed.
const std::string& RedisServer();
const std::string& RedisPassword();

}  // namespace conf
