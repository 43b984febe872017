#pragma once
// The process's catalog of localized messages, loaded when the process starts and before anything
// else: the three built-in catalogs, then the message files found under the "languages" folder of
// the working directory, which add to or override them. Loading reports on standard error in the
// process's first, structured lines ("2006/01/02 15:04:05 INFO msg key=value"). Only a built-in
// catalog that does not load stops the process; problems with outside files are reported and
// skipped. No part of the gateway looks messages up yet; the default localizer (English) is kept for
// those that will.
#include <filesystem>
#include <memory>
#include <ostream>
#include <span>

#include "core/errors/error.h"
#include "core/i18n/builtin_locales.h"
#include "core/i18n/bundle.h"

namespace tav::i18n {

inline constexpr const char* kDefaultLanguage = "en";

// Loads the built-in files and then the outside folder working_dir/languages, reporting to out.
// Errors: "load locale file %q failed: %w" for a built-in file that does not load.
errors::Result<std::unique_ptr<Bundle>> LoadBundle(const std::filesystem::path& working_dir,
                                                   std::span<const CatalogFile> builtin, std::ostream& out);

// Loads the process's catalog once, from the current working directory, reporting to standard
// error. An error is meant to stop the process.
errors::Error LoadProcessCatalog();
// The localizer of the default language; valid after LoadProcessCatalog succeeded.
const Localizer& DefaultLocalizer();

}  // namespace tav::i18n
