# Writes OUTPUT, a C++ source that defines web_ui_page() as the bytes of INPUT, so that the
# page is built into porting-server and nothing is read or fetched at run time.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from web_ui.html at build time.\n#include <string>\n"
  "namespace { const char page[] = {${bytes} 0}; }\n"
  "const std::string& web_ui_page() { static const std::string text(page, sizeof page - 1); return text; }\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
