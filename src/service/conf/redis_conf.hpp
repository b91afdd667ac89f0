#pragma once
// The command-line options of package conf, redisServer and redisPassword, which say where the
// Redis server holding the statistics is and how to log in to it, with their deployment
// settings (MIRABELT_REDIS_SERVER and MIRABELT_REDIS_PASSWORD as their defaults,
// MIRABELT_REDIS_USER, and TLS: MIRABELT_REDIS_TLS, _CA_FILE, _CERT_FILE, _KEY_FILE), and the
// process-wide pool of connections to that server. The password is never printed: the option's
// usage line shows no default.
//
// Thread safety: RegisterRedisOptions runs in main before the command line is parsed and before
// any other thread exists; the accessors may be called from any thread after parsing. Pool is
// written by RedisPoolInit during start-up, before any other thread exists, and only read
// afterwards; main hands it to the code that uses it. The pool itself may be used from any
// thread.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/result.hpp"
#include "platform/flag/flag.hpp"
#include "platform/net/tls_context.hpp"
#include "platform/redis/pool.hpp"

namespace conf {

struct Settings;

// Registers redisServer (default `default_server`, the deployment's Redis address) and
// redisPassword (default empty) into `options`. REQUIRES: called once.
//
// Go-style packages would register these from a package initialiser. Here main calls this
// explicitly, first among the registrations: the order of static initialisers across
// translation units is unspecified, and the default comes from the loaded settings.
void RegisterRedisOptions(platform::flag::FlagSet& options, const std::string& default_server);
// As above, with the defaults and the login and TLS settings taken from `settings`: redisServer
// defaults to settings.redis_server, and an empty redisPassword to settings.redis_password.
// REQUIRES: `settings` outlives the start-up (RedisPoolInit).
void RegisterRedisOptions(platform::flag::FlagSet& options, const Settings& settings);

// The parsed option values. REQUIRES: the command line has been parsed. The start-up check
// (conf::StartupCheck::CheckCommandLine) checks the server's form; the password's value is a
// secret and is not checked.
const std::string& RedisServer();
const std::string& RedisPassword();

// With TLS on, loads the trust roots and the client certificate for RedisPoolInit; a file that
// does not load, a CA, certificate or key file set with TLS off, or a certificate without its
// key (or the reverse) gives one line naming the variable. Called once the start-up check has
// passed, before any other thread exists.
platform::base::MaybeError LoadRedisTls(const Settings& settings);

// How the dial procedure reaches and logs in to Redis, beyond its address.
struct RedisDial {
  std::string user;      // not empty: AUTH <user> <password>
  std::string password;  // with no user: AUTH <password> when not empty
  // Set: TLS from the first byte, verified against this context. Null: plain TCP.
  std::shared_ptr<const platform::net::TlsClientContext> tls;
  // Bounds connect and handshake; unset: the operating system's connect time-out.
  std::optional<std::chrono::milliseconds> connect_timeout;
};

// The process-wide pool; null until RedisPoolInit. A test may set it to newPool(...) itself.
extern std::unique_ptr<platform::redis::Pool> Pool;

// A pool of at most 5000 connections, waiting without time-out beyond that, with no idle
// connections. Its dial procedure connects to `server` (TCP keep-alive every 5 minutes, no read
// or write time-outs) and, when `password` is not empty, sends AUTH with it; an error reply to
// AUTH closes the new connection and fails the dial. Dials nothing itself.
std::unique_ptr<platform::redis::Pool> newPool(const std::string& server,
                                               const std::string& password);
// As above, dialling and logging in as `dial` says.
std::unique_ptr<platform::redis::Pool> newPool(const std::string& server, const RedisDial& dial);

// Sets Pool to newPool(RedisServer(), RedisPassword()), with the user and TLS settings given
// to RegisterRedisOptions and the TLS context loaded by LoadRedisTls. Sends nothing over the
// network.
// REQUIRES: the command line has been parsed; called once, before any other thread exists.
void RedisPoolInit();

}  // namespace conf
