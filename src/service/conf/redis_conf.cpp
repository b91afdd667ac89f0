#include "service/conf/redis_conf.hpp"

#include <chrono>
#include <utility>

#include "platform/redis/connection.hpp"

namespace conf {
namespace {

// Written by the option parser during start-up only; read-only afterwards.
std::string redis_server;
std::string redis_password;

constexpr std::chrono::seconds kKeepAlive = std::chrono::minutes(5);

}  // namespace

std::unique_ptr<platform::redis::Pool> Pool;

void RegisterRedisOptions(platform::flag::FlagSet& options, const std::string& default_server) {
  options.StringVar(&redis_server, "redisServer", default_server, "");
  options.StringVar(&redis_password, "redisPassword", "", "");
}

const std::string& RedisServer() { return redis_server; }
const std::string& RedisPassword() { return redis_password; }

std::unique_ptr<platform::redis::Pool> newPool(const std::string& server,
                                               const std::string& password) {
  auto dial = [server, password]() -> platform::base::Result<platform::redis::Connection> {
    auto connection =
        platform::redis::Connection::Dial(server, platform::redis::DialOptions{kKeepAlive});
    if (!connection || password.empty()) return connection;
    if (auto auth = connection->Do("AUTH", {password}); !auth) return auth.error();
    return connection;
  };
  return std::make_unique<platform::redis::Pool>(std::move(dial),
                                                 platform::redis::Pool::kDefaultMaxActive);
}

void RedisPoolInit() { Pool = newPool(redis_server, redis_password); }

}  // namespace conf
