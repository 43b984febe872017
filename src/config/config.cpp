/*
 * Loads the service's configuration and derives from it the settings other components take.
 * LoadConfig turns the file into a tree, binds the tree to a Config and then checks values that
 * binding alone leaves open; the first failure is returned as an error. The remaining functions
 * work on a Config already filled in and only copy or convert its fields.
 */
#include "config/config.h"

#include <string>

#include "config/schema.h"
#include "core/conf/loader.h"
#include "core/net/listen_address.h"

namespace tav::config {

database::Config Config::GetDatabaseConfig() const {
  database::Config c;
  c.Port = DatabaseConf.Port;
  c.Timeout = DatabaseConf.Timeout;
  c.Driver = DatabaseConf.Driver;
  c.Host = DatabaseConf.Host;
  c.Database = DatabaseConf.Database;
  c.Charset = DatabaseConf.Charset;
  c.Username = DatabaseConf.Username;
  c.Password = DatabaseConf.Password;
  // Fixed here, like AllowPublicKeyRetrieval below, and not taken from DatabaseConf.
  c.CompatibleMode = true;
  c.Conn.Idle = DatabaseConf.Idle;
  c.Conn.Maximum = DatabaseConf.Maximum;
  c.Conn.Life = DatabaseConf.Life;
  c.Conn.IdleLife = DatabaseConf.IdleLife;
  c.Conn.AllowPublicKeyRetrieval = false;
  return c;
}

// The cast to milliseconds cuts off any finer fraction of the timeout.
zelsdk::Config Config::GetZelApiConfig() const {
  return zelsdk::Config{
      .EnableV2ApiAuthorization = ZelApi.EnableV2ApiAuthorization,
      .Address = ZelApi.Address,
      .AuthApiPath = ZelApi.AuthApiPath,
      .AuthMethod = ZelApi.AuthMethod,
      .ApplyExitDomainTokenApiPath = ZelApi.ApplyExitDomainTokenApiPath,
      .ApplyExitDomainTokenMethod = ZelApi.ApplyExitDomainTokenMethod,
      .Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(ZelApi.Timeout),
      .MaxResponseBytes = static_cast<size_t>(ZelApi.MaxResponseBytes),
  };
}

namespace {
// Base 8 makes "755" and "0755" both 493. Text that doesn't start with an octal number, such as an
// empty string, makes stoul throw.
uint32_t OctalBits(const std::string& text) { return static_cast<uint32_t>(std::stoul(text, nullptr, 8)); }
}  // namespace

uint32_t FileUploadConfig::BaseDirModeBits() const { return OctalBits(BaseDirMode); }
uint32_t FileUploadConfig::DirModeBits() const { return OctalBits(DirMode); }
uint32_t FileUploadConfig::FileModeBits() const { return OctalBits(FileMode); }

errors::Result<Config> LoadConfig(const std::string& path, std::vector<conf::UnknownKey>* unknown) {
  auto tree = conf::LoadFile(path);
  if (!tree) return errors::Fail(tree.error());
  auto c = conf::Bind<Config>(*tree);
  if (!c) return c;
  // Filled before the checks below, so the caller has the list even if one of them fails. A null
  // pointer skips the work.
  if (unknown) *unknown = conf::UnknownKeys<Config>(*tree);
  if (auto err = net::CheckListenHost(c->Host)) return errors::Fail(errors::Wrap(err, "Host"));
  // One of the two alone would leave the listener on plain HTTP although TLS was asked for.
  if (c->CertFile.empty() != c->KeyFile.empty()) {
    // Names the key that is empty, the one still to be filled in.
    return errors::Fail(errors::Errorf("{}: TLS needs both CertFile and KeyFile",
                                       c->CertFile.empty() ? "CertFile" : "KeyFile"));
  }
  // A time limit of zero would end every request before it began.
  for (const auto& [key, value] : {std::pair{"IdleTimeout", c->IdleTimeout},
                                   std::pair{"ReadHeaderTimeout", c->ReadHeaderTimeout},
                                   std::pair{"ReadBodyTimeout", c->ReadBodyTimeout},
                                   std::pair{"ReadIdleTimeout", c->ReadIdleTimeout}}) {
    // Negative limits are refused too, and the error names the first offending key in the order
    // listed.
    if (value <= std::chrono::nanoseconds::zero()) {
      return errors::Fail(errors::Errorf("{}: must be greater than zero", key));
    }
  }
  return c;
}

// Needs both the exact mode "pro" and a positive threshold; a CpuThreshold of 0 turns shedding off
// in every mode.
bool SheddingEnabled(const Config& c) { return c.Mode == "pro" && c.CpuThreshold > 0; }

}  // namespace tav::config
