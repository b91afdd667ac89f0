#pragma once
// The command-line options of package conf, redisServer and redisPassword, which say where the
// Redis server holding the statistics is and how to log in to it, and the process-wide pool of
// connections to that server.
//
// Thread safety: RegisterRedisOptions runs in main before the command line is parsed and before
// any other thread exists; the accessors may be called from any thread after parsing. Pool is
// written by RedisPoolInit during start-up, before any other thread exists, and only read
// afterwards; main hands it to the code that uses it. The pool itself may be used from any
// thread.

#include <memory>
#include <string>

#include "platform/base/result.hpp"
#include "platform/flag/flag.hpp"
#include "platform/redis/pool.hpp"

namespace conf {

// Registers redisServer (default `default_server`, the deployment's Redis address) and
// redisPassword (default empty) into `options`. REQUIRES: called once.
//
// Go-style packages would register these from a package initialiser. Here main calls this
// explicitly, first among the registrations: the order of static initialisers across
// translation units is unspecified, and the default comes from the loaded settings.
void RegisterRedisOptions(platform::flag::FlagSet& options, const std::string& default_server);

// The parsed option values. REQUIRES: the command line has been parsed. The start-up check
// (conf::StartupCheck::CheckCommandLine) checks the server's form; the password's value is a
// secret and is not checked.
const std::string& RedisServer();
const std::string& RedisPassword();

// The process-wide pool; null until RedisPoolInit. A test may set it to newPool(...) itself.
extern std::unique_ptr<platform::redis::Pool> Pool;

// A pool of at most 5000 connections, waiting without time-out beyond that, with no idle
// connections. Its dial procedure connects to `server` (TCP keep-alive every 5 minutes, no read
// or write time-outs) and, when `password` is not empty, sends AUTH with it; an error reply to
// AUTH closes the new connection and fails the dial. Dials nothing itself.
std::unique_ptr<platform::redis::Pool> newPool(const std::string& server,
                                               const std::string& password);

// Sets Pool to newPool(RedisServer(), RedisPassword()). Sends nothing over the network.
// REQUIRES: the command line has been parsed; called once, before any other thread exists.
void RedisPoolInit();

}  // namespace conf
