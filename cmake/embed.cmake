# varnoc_embed(TARGET NAMESPACE ns FUNCTION fn ROOT dir)
#
# Turns every file under ROOT (recursively) into bytes of TARGET. The
# generated source defines
#
#   namespace ns { std::span<const platform::EmbeddedFile> fn(); }
#
# whose entries name each file by its path relative to ROOT ("index.html",
# "assets/app.js"), sorted by bytes. Declare the function in a header of the
# package (platform/embedded.h has the entry type). The bytes are regenerated
# whenever a file under ROOT changes; adding or removing a file re-runs CMake.
set(VARNOC_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_gen.cmake)

function(varnoc_embed TARGET)
  cmake_parse_arguments(EMB "" "NAMESPACE;FUNCTION;ROOT" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${EMB_ROOT}/*)
  list(SORT files)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${EMB_FUNCTION}_embedded.cc)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${EMB_FUNCTION}_embedded.files)
  string(REPLACE ";" "\n" files_text "${files}")
  file(WRITE ${list_file}.new "${files_text}")
  file(COPY_FILE ${list_file}.new ${list_file} ONLY_IF_DIFFERENT)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DROOT=${EMB_ROOT} -DLIST=${list_file} -DOUT=${out}
            -DNAMESPACE=${EMB_NAMESPACE} -DFUNCTION=${EMB_FUNCTION} -P ${VARNOC_EMBED_SCRIPT}
    DEPENDS ${files} ${list_file} ${VARNOC_EMBED_SCRIPT}
    COMMENT "Embedding ${EMB_ROOT}"
    VERBATIM)
  target_sources(${TARGET} PRIVATE ${out})
endfunction()
