#include "service/conf/redis_conf.hpp"

#include "service/conf/settings.hpp"

namespace conf {
namespace {

// Written by the option parser during start-up only; read-only afterwards.
std::string redis_server;
std::string redis_password;

}  // namespace

void RegisterOptions(platform::flag::FlagSet& options) {
  options.StringVar(&redis_server, "redisServer", Deployment().redis_server, "");
  options.StringVar(&redis_password, "redisPassword", "", "");
}

const std::string& RedisServer() { return redis_server; }
const std::string& RedisPassword() { return redis_password; }

}  // namespace conf
