# Writes OUT: a source file defining tav::i18n::BuiltinFiles() over the catalogs given in FILES
# (a |-separated list), each embedded as a raw string literal.
string(REPLACE "|" ";" FILES "${FILES}")
set(_body "// Generated from src/core/i18n/locales at build time; edit the catalogs there.\n#include \"core/i18n/builtin_locales.h\"\n\nnamespace tav::i18n {\nnamespace {\nconstexpr CatalogFile kFiles[] = {\n")
list(SORT FILES)
foreach(_f ${FILES})
  get_filename_component(_name ${_f} NAME)
  file(READ ${_f} _text)
  string(APPEND _body "    {\"${_name}\", R\"tav_locale(${_text})tav_locale\"},\n")
endforeach()
string(APPEND _body "};\n}  // namespace\n\nstd::span<const CatalogFile> BuiltinFiles() { return kFiles; }\n\n}  // namespace tav::i18n\n")
file(WRITE ${OUT}.tmp "${_body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
