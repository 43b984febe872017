-- Tables of the platform's database that the gateway reads and writes, for the local stack and the
-- tests. The platform owns the real tables; these carry the columns the gateway uses, with keys on
-- the columns it looks rows up by. Safe to load again: nothing is dropped or changed.

-- The register of terminals; zel_fqdn is the terminal's fully qualified host name.
CREATE TABLE IF NOT EXISTS terminal_host (
  id          VARCHAR(64)  NOT NULL,
  devsn       VARCHAR(128) NOT NULL,
  zel_fqdn    VARCHAR(255) NULL,
  create_at   DATETIME     NULL DEFAULT CURRENT_TIMESTAMP,
  update_at   DATETIME     NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (id),
  KEY idx_terminal_host_devsn (devsn),
  KEY idx_terminal_host_zel_fqdn (zel_fqdn)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- One row per user message, terminal and message status delivered: id is
-- "<message uuid>:<devsn>:<status>".
CREATE TABLE IF NOT EXISTS message_to_terminal_record (
  id          VARCHAR(255) NOT NULL,
  create_at   DATETIME     NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Platform-wide monitoring parameters; the row with param_type 'processes' holds the monitored
-- process names separated by commas.
CREATE TABLE IF NOT EXISTS monitor_config (
  param_type  VARCHAR(64)  NOT NULL,
  param_value TEXT         NULL,
  PRIMARY KEY (param_type)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Protected processes, one name per row.
CREATE TABLE IF NOT EXISTS process_protect_config (
  id          BIGINT       NOT NULL AUTO_INCREMENT,
  process     VARCHAR(255) NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Exit-domain tokens issued by the identity service, one per terminal. devsn is indexed but not
-- unique: a new token for a terminal whose expired token the sweep has not removed yet is inserted
-- beside it rather than refused.
CREATE TABLE IF NOT EXISTS terminal_exitdomain_token (
  id          BIGINT       NOT NULL AUTO_INCREMENT,
  devsn       VARCHAR(128) NOT NULL,
  token       TEXT         NULL,
  expire_time DATETIME     NULL,
  create_at   DATETIME     NULL DEFAULT CURRENT_TIMESTAMP,
  update_at   DATETIME     NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (id),
  KEY idx_terminal_exitdomain_token_devsn (devsn),
  KEY idx_terminal_exitdomain_token_expire_time (expire_time)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- File copy applications. id is the application id on which a repeated post becomes an update;
-- apply_time and dead_time hold seconds since the Unix epoch as the terminal sent them; is_agree is
-- 1 when stored, the posted retCode when posted again, 3 once the file is uploaded.
CREATE TABLE IF NOT EXISTS authority_approval (
  id              VARCHAR(64)   NOT NULL,
  sn              VARCHAR(64)   NULL,
  apply_user      VARCHAR(128)  NULL,
  apply_time      VARCHAR(32)   NULL,
  dead_time       VARCHAR(32)   NULL,
  file_name       VARCHAR(512)  NULL,
  file_path       VARCHAR(2048) NULL,
  devsn           VARCHAR(128)  NULL,
  apply_reason    TEXT          NULL,
  is_agree        INT           NULL,
  full_path       VARCHAR(2048) NULL,
  ori_path        VARCHAR(2048) NULL,
  ori_filename    VARCHAR(512)  NULL,
  work_order_name VARCHAR(512)  NULL,
  dev_type        INT           NULL,
  approval_user   VARCHAR(128)  NULL,
  hostname        VARCHAR(255)  NULL,
  md5_code        VARCHAR(64)   NULL,
  PRIMARY KEY (id),
  KEY idx_authority_approval_devsn (devsn)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
