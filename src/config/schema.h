#pragma once
// The declared keys of every configuration block: the one place that names keys, defaults and
// constraints. Include this before binding any of these records.
#include "config/config.h"
#include "core/conf/binder.h"

namespace tav::conf {

#define TAV_CONFIG_SCHEMA(T)            \
  template <>                           \
  struct Schema<T> {                    \
    static void Describe(Fields<T>& f); \
  }

TAV_CONFIG_SCHEMA(logger::LogConf);
TAV_CONFIG_SCHEMA(qredis::Config);
TAV_CONFIG_SCHEMA(rpc::EtcdConf);
TAV_CONFIG_SCHEMA(config::SyncConfig);
TAV_CONFIG_SCHEMA(config::PoolConfig);
TAV_CONFIG_SCHEMA(config::IDGeneratorConfig);
TAV_CONFIG_SCHEMA(config::ModulesConfig);
TAV_CONFIG_SCHEMA(config::DatabaseConfig);
TAV_CONFIG_SCHEMA(config::AutomaticRegulateHeartbeat);
TAV_CONFIG_SCHEMA(config::Config);

#undef TAV_CONFIG_SCHEMA

// Blocks with rules beyond single keys.
#define TAV_CONFIG_SCHEMA_VALIDATED(T)         \
  template <>                                  \
  struct Schema<T> {                           \
    static void Describe(Fields<T>& f);        \
    static errors::Error Validate(const T& c); \
  }

// Outbound calls need a positive time bound.
TAV_CONFIG_SCHEMA_VALIDATED(config::ZelApiConfig);
TAV_CONFIG_SCHEMA_VALIDATED(config::MonitWebApiConfig);
// Every allowed network must parse; the token must fit in a header.
TAV_CONFIG_SCHEMA_VALIDATED(config::PlatformApiConfig);
// The metrics are served at an absolute path; the operator listeners' addresses must parse.
TAV_CONFIG_SCHEMA_VALIDATED(config::MetricsConfig);
TAV_CONFIG_SCHEMA_VALIDATED(config::DebugModeConfig);

#undef TAV_CONFIG_SCHEMA_VALIDATED

// Upload modes are octal texts.
template <>
struct Schema<config::FileUploadConfig> {
  static void Describe(Fields<config::FileUploadConfig>& f);
  static errors::Error Validate(const config::FileUploadConfig& c);
};

// An RPC client must be told where its service is.
template <>
struct Schema<rpc::RpcClientConf> {
  static void Describe(Fields<rpc::RpcClientConf>& f);
  static errors::Error Validate(const rpc::RpcClientConf& c);
};

}  // namespace tav::conf
