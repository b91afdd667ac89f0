/*
 * Turns the Redis options, settings and TLS files into a connection pool whose dial procedure logs
 * in each new connection. Registration binds the option variables and, in one overload, keeps a
 * pointer to the settings; parsing then fills the variables, LoadRedisTls builds the TLS context,
 * and RedisPoolInit gathers everything into a RedisDial. The steps share the variables below and
 * must run in that order, because RedisPoolInit copies what it finds and later changes do not
 * reach the pool.
 */
#include "service/conf/redis_conf.hpp"

#include <chrono>
#include <string_view>
#include <utility>

#include "platform/redis/connection.hpp"
#include "service/conf/settings.hpp"

namespace conf {
namespace {

// Written by the option parser and the start-up checks only; read-only afterwards.
std::string redis_server;
std::string redis_password;
const Settings* redis_settings = nullptr;  // null: registered without settings
std::shared_ptr<const platform::net::TlsClientContext> redis_tls;

constexpr std::chrono::seconds kKeepAlive = std::chrono::minutes(5);

constexpr std::string_view kTlsVariable = "MIRABELT_REDIS_TLS";
constexpr std::string_view kCaFileVariable = "MIRABELT_REDIS_CA_FILE";
constexpr std::string_view kCertFileVariable = "MIRABELT_REDIS_CERT_FILE";
constexpr std::string_view kKeyFileVariable = "MIRABELT_REDIS_KEY_FILE";
constexpr std::string_view kCaFileForm = "a readable PEM file holding at least one certificate";
constexpr std::string_view kCertFileForm = "a readable PEM certificate chain, the client's first";
constexpr std::string_view kKeyFileForm = "a readable unencrypted PEM private key";

// A TLS file setting made while TLS is off would be ignored silently: refuse it instead.
platform::base::MaybeError RefuseWithoutTls(std::string_view variable, std::string_view form,
                                            const std::string& value) {
  if (value.empty()) return std::nullopt;
  return RefusedSetting(variable, form, value,
                        " (set " + std::string(kTlsVariable) + "=on to use it)");
}

// A null pointer is a success here and means plain TCP; an error means the settings were refused.
// Checks stop at the first refusal, so with TLS off and both a CA and a key file set, only the CA
// variable is named.
platform::base::Result<std::shared_ptr<const platform::net::TlsClientContext>> LoadTls(
    const Settings& s) {
  if (!s.redis_tls) {
    if (auto e = RefuseWithoutTls(kCaFileVariable, kCaFileForm, s.redis_ca_file); !e.ok())
      return *e;
    if (auto e = RefuseWithoutTls(kCertFileVariable, kCertFileForm, s.redis_cert_file); !e.ok())
      return *e;
    if (auto e = RefuseWithoutTls(kKeyFileVariable, kKeyFileForm, s.redis_key_file); !e.ok())
      return *e;
    return std::shared_ptr<const platform::net::TlsClientContext>();
  }
  // True when exactly one of the two is set: a certificate with an empty key gives false != true,
  // and the refusal names the key variable, the one left out.
  if (s.redis_cert_file.empty() != s.redis_key_file.empty()) {
    return s.redis_key_file.empty()
               ? RefusedSetting(kKeyFileVariable, kKeyFileForm, "",
                                " (required with " + std::string(kCertFileVariable) + ")")
               : RefusedSetting(kCertFileVariable, kCertFileForm, "",
                                " (required with " + std::string(kKeyFileVariable) + ")");
  }
  auto tls = platform::net::TlsClientContext::WithSystemRoots();
  if (!tls) return tls.error();
  if (!s.redis_ca_file.empty()) {
    if (auto error = tls->AddRootsFrom(s.redis_ca_file); !error.ok()) {
      return RefusedSetting(kCaFileVariable, kCaFileForm, s.redis_ca_file,
                            " (" + error->text + ")");
    }
  }
  if (!s.redis_cert_file.empty()) {
    // The pair check above guarantees that the key file is set here too.
    if (auto error = tls->UseClientCertificate(s.redis_cert_file, s.redis_key_file); !error.ok()) {
      // The text says which file it concerns: "certificate: ..." or "key: ...".
      constexpr std::string_view kCertificate = "certificate: ";
      if (std::string_view(error->text).starts_with(kCertificate)) {
        return RefusedSetting(kCertFileVariable, kCertFileForm, s.redis_cert_file,
                              " (" + error->text.substr(kCertificate.size()) + ")");
      }
      constexpr std::string_view kKey = "key: ";
      // A text with neither prefix is kept whole and reported under the key variable.
      const std::string why =
          error->text.starts_with(kKey) ? error->text.substr(kKey.size()) : error->text;
      return RefusedSetting(kKeyFileVariable, kKeyFileForm, s.redis_key_file, " (" + why + ")");
    }
  }
  return std::make_shared<const platform::net::TlsClientContext>(std::move(*tls));
}

}  // namespace

std::unique_ptr<platform::redis::Pool> Pool;

void RegisterRedisOptions(platform::flag::FlagSet& options, const std::string& default_server) {
  options.StringVar(&redis_server, "redisServer", default_server, "");
  // The default stays empty even when the settings hold a password; RedisPassword falls back to
  // that one when called.
  options.StringVar(&redis_password, "redisPassword", "", "");
}

void RegisterRedisOptions(platform::flag::FlagSet& options, const Settings& settings) {
  redis_settings = &settings;
  RegisterRedisOptions(options, settings.redis_server);
}

const std::string& RedisServer() { return redis_server; }
const std::string& RedisPassword() {
  // An option given as empty looks the same as one not given, so it cannot override a password
  // from the settings.
  if (redis_password.empty() && redis_settings != nullptr) return redis_settings->redis_password;
  return redis_password;
}

platform::base::MaybeError LoadRedisTls(const Settings& settings) {
  auto tls = LoadTls(settings);
  if (!tls) return tls.error();
  // Reached only on success: after an error redis_tls keeps its earlier value.
  redis_tls = std::move(*tls);
  return std::nullopt;
}

std::unique_ptr<platform::redis::Pool> newPool(const std::string& server,
                                               const std::string& password) {
  return newPool(server, RedisDial{.password = password});
}

std::unique_ptr<platform::redis::Pool> newPool(const std::string& server, const RedisDial& dial) {
  // Captures by value because the pool runs this after newPool has returned; the copied dial also
  // keeps alive the TLS context that the options below point to without owning.
  auto procedure = [server, dial]() -> platform::base::Result<platform::redis::Connection> {
    const platform::redis::DialOptions options{
        .keep_alive = kKeepAlive, .tls = dial.tls.get(), .connect_timeout = dial.connect_timeout};
    auto connection = platform::redis::Connection::Dial(server, options);
    if (!connection) return connection;
    // A user with an empty password still sends both arguments; only without a user does an empty
    // password skip AUTH.
    if (!dial.user.empty()) {
      if (auto auth = connection->Do("AUTH", {dial.user, dial.password}); !auth) {
        return auth.error();
      }
    } else if (!dial.password.empty()) {
      if (auto auth = connection->Do("AUTH", {dial.password}); !auth) return auth.error();
    }
    return connection;
  };
  return std::make_unique<platform::redis::Pool>(std::move(procedure),
                                                 platform::redis::Pool::kDefaultMaxActive);
}

void RedisPoolInit() {
  RedisDial dial{.password = RedisPassword(), .tls = redis_tls};
  // Registered without settings, the user stays empty and login is by password alone.
  if (redis_settings != nullptr) dial.user = redis_settings->redis_user;
  Pool = newPool(redis_server, dial);
}

}  // namespace conf
