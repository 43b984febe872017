/*
 * Maps the file copy and upload records to and from their outside forms. The Fields functions each
 * build a binding once, on first use, and return the same object afterwards; String renders an
 * application as text, and the WriteJson methods write replies into the caller's writer. JSON keys
 * often differ from the member names, so the pairs here fix the wire format.
 */
#include "types/file_copy.h"

#include <fmt/format.h>

namespace tav::types {

const http::Binding<FileCopyApplication>& FileCopyApplication::Fields() {
  using T = FileCopyApplication;
  // Each key is marked optional, so an empty body object still binds and later code must cope with
  // empty text and zeros.
  static const auto b = http::Binding<T>()
                            .Json("apply_reason", &T::ApplyReason, "optional")
                            .Json("apply_time", &T::ApplyTime, "optional")
                            .Json("apply_user", &T::ApplyUser, "optional")
                            .Json("dead_time", &T::DeadTime, "optional")
                            .Json("devtype", &T::DevType, "optional")
                            .Json("file_name", &T::FileName, "optional")
                            .Json("devsn", &T::Devsn, "optional")
                            .Json("file_path", &T::FilePath, "optional")
                            .Json("id", &T::UUID, "optional")
                            .Json("retCode", &T::RetCode, "optional")
                            .Json("md5Code", &T::Md5Code, "optional")
                            .Json("remarks", &T::Remarks, "optional")
                            .Json("only_once", &T::OnlyOnce, "optional")
                            .Json("hostname", &T::HostName, "optional");
  return b;
}

std::string FileCopyApplication::String() const {
  // Doubled braces print as single ones. Values are matched to placeholders by position alone, so
  // a new field must go at the same place in the format text and in the argument list.
  return fmt::format(
      "{{ApplyReason:{} ApplyTime:{} ApplyUser:{} DeadTime:{} DevType:{} FileName:{} Devsn:{} FilePath:{} "
      "UUID:{} RetCode:{} Md5Code:{} Remarks:{} OnlyOnce:{} HostName:{}}}",
      ApplyReason, ApplyTime, ApplyUser, DeadTime, DevType, FileName, Devsn, FilePath, UUID, RetCode, Md5Code,
      Remarks, OnlyOnce, HostName);
}

const http::Binding<FileCopyApplicationUploadPostRequest>& FileCopyApplicationUploadPostRequest::Fields() {
  static const auto b = http::Binding<FileCopyApplicationUploadPostRequest>().Path(
      "uuid", &FileCopyApplicationUploadPostRequest::UUID);
  return b;
}

const http::Binding<UploadFilePostRequest>& UploadFilePostRequest::Fields() {
  static const auto b = http::Binding<UploadFilePostRequest>().Path("uuid", &UploadFilePostRequest::UUID);
  return b;
}

void CommonFileResponse::WriteJson(json::Writer& w) const {
  w.BeginObject()
      .Member("type", Type)
      .Member("retCode", Code)
      .Member("retDesc", Description)
      .Member("orderNo", OrderNumber)
      .Member("md5Code", Md5Code)
      .EndObject();
}

void OutsourceFileEntry::WriteJson(json::Writer& w) const {
  w.BeginObject();
  // Zero stands for "no device type" here, whereas retCode, retDesc and id are written even when
  // zero or empty.
  if (DevType != 0) w.Member("devtype", DevType);
  w.Member("retCode", RetCode).Member("retDesc", RetDesc).Member("id", UUID);
  // The table points at the members, copying no text, and its order is the order of the output.
  // With only FilePath set to "/a", the reply is
  // {"retCode":0,"retDesc":"","id":"","file_path":"/a"}.
  const std::pair<const char*, const std::string*> optional[] = {
      {"operation", &Operation},      {"approval_user", &ApprovalUser}, {"file_path", &FilePath},
      {"md5Code", &Md5Code},          {"dead_time", &DeadTime},         {"devsn", &Devsn},
      {"apply_reason", &ApplyReason},
  };
  for (const auto& [key, value] : optional) {
    if (!value->empty()) w.Member(key, *value);
  }
  w.EndObject();
}

}  // namespace tav::types
