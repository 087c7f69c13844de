# Run at build time (cmake -P): compiles every file under WEB_DIR into a GResource bundle under
# PREFIX, as C source OUT_C. The web UI's file names carry content hashes, so the list is taken
# when the bundle is built, not when CMake configures.
foreach(var WEB_DIR PREFIX OUT_C COMPILER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "bundle-web-ui.cmake needs ${var}")
  endif()
endforeach()
file(GLOB_RECURSE files RELATIVE "${WEB_DIR}" "${WEB_DIR}/*")
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"${PREFIX}\">\n")
foreach(f ${files})
  string(REPLACE "&" "&amp;" f_xml "${f}")
  string(REPLACE "<" "&lt;" f_xml "${f_xml}")
  string(APPEND xml "    <file>${f_xml}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
set(xml_file "${OUT_C}.gresource.xml")
file(WRITE "${xml_file}" "${xml}")
execute_process(
  COMMAND "${COMPILER}" --sourcedir=${WEB_DIR} --generate-source --manual-register --c-name=darsk_web_ui
          --target=${OUT_C} ${xml_file}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed on ${WEB_DIR}")
endif()
