# Compiles the Mozilla root certificates shipped by Debian's ca-certificates
# into vrn_ws, so that TLS verification never reads the system trust store.
#
# Included from the top-level list after vrn_ws exists; the same file, run
# with `cmake -P`, writes the generated source.
set(VRN_TLS_ROOT_DIR /usr/share/ca-certificates/mozilla)

if(CMAKE_SCRIPT_MODE_FILE)
  file(GLOB root_files ${VRN_TLS_ROOT_DIR}/*.crt)
  list(SORT root_files)
  set(pem "")
  foreach(root_file IN LISTS root_files)
    file(READ ${root_file} certificate)
    string(APPEND pem "${certificate}\n")
  endforeach()
  # Split into pieces well under the compiler's literal limit.
  string(LENGTH "${pem}" pem_length)
  set(body "")
  set(offset 0)
  while(offset LESS pem_length)
    string(SUBSTRING "${pem}" ${offset} 8000 piece)
    string(APPEND body "    R\"vrnpem(${piece})vrnpem\"\n")
    math(EXPR offset "${offset} + 8000")
  endwhile()
  file(WRITE ${OUTPUT}.tmp
"// Generated at build time from ${VRN_TLS_ROOT_DIR}; do not edit.
#include \"ws/tls_roots.hpp\"

namespace vrn::ws {

std::string_view public_web_roots_pem() {
  static constexpr char kRoots[] =
${body}    ;
  return {kRoots, sizeof kRoots - 1};
}

}  // namespace vrn::ws
")
  file(RENAME ${OUTPUT}.tmp ${OUTPUT})
  return()
endif()

file(GLOB VRN_TLS_ROOT_FILES CONFIGURE_DEPENDS ${VRN_TLS_ROOT_DIR}/*.crt)
if(NOT VRN_TLS_ROOT_FILES)
  message(FATAL_ERROR "no root certificates in ${VRN_TLS_ROOT_DIR} (install ca-certificates)")
endif()
set(VRN_TLS_ROOTS_SOURCE ${CMAKE_BINARY_DIR}/generated/ws/tls_roots_data.cpp)
add_custom_command(
  OUTPUT ${VRN_TLS_ROOTS_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${VRN_TLS_ROOTS_SOURCE} -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${VRN_TLS_ROOT_FILES} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Compiling in the public web root certificates"
  VERBATIM)
target_sources(vrn_ws PRIVATE ${VRN_TLS_ROOTS_SOURCE})
