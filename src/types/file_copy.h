#pragma once
// Request and reply records of the file copy application and upload routes.
#include <cstdint>
#include <string>

#include "core/http/binder.h"
#include "core/json/writer.h"

namespace tav::types {

// A file copy application as the agent posts it (JSON; every key optional, absent keys empty or 0).
struct FileCopyApplication {
  std::string ApplyReason;  // apply_reason
  std::string ApplyTime;    // apply_time: seconds since the Unix epoch, decimal text
  std::string ApplyUser;    // apply_user
  std::string DeadTime;     // dead_time
  int64_t DevType = 0;      // devtype
  std::string FileName;     // file_name
  std::string Devsn;        // devsn
  std::string FilePath;     // file_path
  std::string UUID;         // id: the application's id, empty for a new application
  int64_t RetCode = 0;      // retCode
  std::string Md5Code;      // md5Code
  std::string Remarks;      // remarks
  bool OnlyOnce = false;    // only_once
  std::string HostName;     // hostname

  static const http::Binding<FileCopyApplication>& Fields();
  // The record with its field names, as log lines show it: {ApplyReason:... HostName:...}.
  std::string String() const;
};

// The path value of an application upload: the application's id.
struct FileCopyApplicationUploadPostRequest {
  std::string UUID;  // path "uuid"
  static const http::Binding<FileCopyApplicationUploadPostRequest>& Fields();
};

// The path value of a plain upload: a terminal's devsn.
struct UploadFilePostRequest {
  std::string UUID;  // path "uuid"
  static const http::Binding<UploadFilePostRequest>& Fields();
};

struct CommonFileResponse {
  std::string Type;         // type
  int64_t Code = 0;         // retCode
  std::string Description;  // retDesc
  std::string OrderNumber;  // orderNo
  std::string Md5Code;      // md5Code
  void WriteJson(json::Writer& w) const;
};

struct OutsourceFileEntry {
  int64_t DevType = 0;  // devtype, left out when 0
  int64_t RetCode = 0;  // retCode
  std::string RetDesc;  // retDesc
  std::string UUID;     // id
  // Left out when empty.
  std::string Operation;     // operation
  std::string ApprovalUser;  // approval_user
  std::string FilePath;      // file_path
  std::string Md5Code;       // md5Code
  std::string DeadTime;      // dead_time
  std::string Devsn;         // devsn
  std::string ApplyReason;   // apply_reason
  void WriteJson(json::Writer& w) const;
};

// The JSON null reply.
struct NullReply {
  void WriteJson(json::Writer& w) const { w.Null(); }
};

}  // namespace tav::types
