# The page's files beside its module and scripts (included by web/CMakeLists.txt, which builds
# the page in XPM_WEB_DIR and collects its outputs in XPM_WEB_OUTPUTS):
#   favicon.svg, manifest.webmanifest   copied
#   LICENSE.txt                         the page's licence and the texts of everything it includes
#   service-worker.js                   keeps the page's files for offline use; its version is a
#                                       hash of them, so that a new build replaces the old copy
set(XPM_WEB_STATIC_FILES favicon.svg manifest.webmanifest)
foreach(page_file IN LISTS XPM_WEB_STATIC_FILES)
  list(APPEND XPM_WEB_OUTPUTS ${XPM_WEB_DIR}/${page_file})
  add_custom_command(OUTPUT ${XPM_WEB_DIR}/${page_file}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/${page_file} ${XPM_WEB_DIR}/${page_file}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${page_file})
endforeach()

set(XPM_WEB_LICENCES ${CMAKE_CURRENT_SOURCE_DIR}/page-licence.txt ${XPM_WASM_PREFIX}/share/licenses/sources
    ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/front/x11_colors_licence.txt
    ${XPM_WASM_PREFIX}/share/licenses/libimagequant
    ${XPM_WASM_PREFIX}/share/licenses/libpng ${XPM_WASM_PREFIX}/share/licenses/zlib)
# Lists go to the script with '|' between their items.
string(REPLACE ";" "|" licences "${XPM_WEB_LICENCES}")
list(APPEND XPM_WEB_OUTPUTS ${XPM_WEB_DIR}/LICENSE.txt)
add_custom_command(OUTPUT ${XPM_WEB_DIR}/LICENSE.txt
  COMMAND ${CMAKE_COMMAND} -DWHAT=licence -DOUTPUT=${XPM_WEB_DIR}/LICENSE.txt
          -DINPUTS=${licences} -P ${CMAKE_CURRENT_SOURCE_DIR}/page_files_make.cmake
  DEPENDS ${XPM_WEB_LICENCES} ${CMAKE_CURRENT_SOURCE_DIR}/page_files_make.cmake VERBATIM)

# Every file the page needs offline, as the service worker fetches them.
set(XPM_WEB_KEPT ${XPM_WEB_OUTPUTS})
set(XPM_WEB_KEPT_NAMES "./")
foreach(kept IN LISTS XPM_WEB_KEPT)
  get_filename_component(kept_name ${kept} NAME)
  list(APPEND XPM_WEB_KEPT_NAMES ${kept_name})
endforeach()
string(REPLACE ";" "|" kept "${XPM_WEB_KEPT}")
string(REPLACE ";" "|" kept_names "${XPM_WEB_KEPT_NAMES}")
list(APPEND XPM_WEB_OUTPUTS ${XPM_WEB_DIR}/service-worker.js)
add_custom_command(OUTPUT ${XPM_WEB_DIR}/service-worker.js
  COMMAND ${CMAKE_COMMAND} -DWHAT=service-worker -DOUTPUT=${XPM_WEB_DIR}/service-worker.js
          -DTEMPLATE=${CMAKE_CURRENT_SOURCE_DIR}/service-worker.js -DINPUTS=${kept}
          -DNAMES=${kept_names} -P ${CMAKE_CURRENT_SOURCE_DIR}/page_files_make.cmake
  DEPENDS ${XPM_WEB_KEPT} ${CMAKE_CURRENT_SOURCE_DIR}/service-worker.js
          ${CMAKE_CURRENT_SOURCE_DIR}/page_files_make.cmake VERBATIM)
