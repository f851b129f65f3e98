# Writes OUTPUT, a C++ source holding every FOLDER/*.json as (file name, text), in name order.
# Run by the build whenever a fragment changes; the file is rewritten only when its text does.
file(GLOB fragments "${FOLDER}/*.json")
list(SORT fragments)
set(entries "")
foreach(fragment IN LISTS fragments)
  file(READ "${fragment}" text)
  get_filename_component(name "${fragment}" NAME)
  if(text MATCHES "\\)vlxjson\"")
    message(FATAL_ERROR "${fragment} holds the text )vlxjson\" that ends the embedded string")
  endif()
  string(APPEND entries "    {\"${name}\", R\"vlxjson(${text})vlxjson\"},\n")
endforeach()
set(source "// Generated from rest/openapi/*.json by scripts/embed-openapi.cmake; do not edit.
#include <string>
#include <utility>
#include <vector>

namespace Kestrix::OpenApiFragments {
extern const std::vector<std::pair<std::string, std::string>> kFragments;
const std::vector<std::pair<std::string, std::string>> kFragments = {
${entries}};
}  // namespace Kestrix::OpenApiFragments
")
file(WRITE "${OUTPUT}.new" "${source}")
configure_file("${OUTPUT}.new" "${OUTPUT}" COPYONLY)
file(REMOVE "${OUTPUT}.new")
