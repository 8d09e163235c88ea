# launcher_page(OUT_VAR): the page document the program carries. With node and
# the pinned npm packages (scripts/setup installs them) it is the editable
# frontend/user/user-index.html with the Inter font and the Font Awesome icons
# written in by scripts/build-page.mjs; without them, the source as it is.
function(launcher_page out_var)
  set(source "${CMAKE_SOURCE_DIR}/frontend/user/user-index.html")
  set(modules "${CMAKE_SOURCE_DIR}/node_modules")
  find_program(LAUNCHER_NODE node)
  if(LAUNCHER_NODE
     AND EXISTS "${modules}/@fontsource/inter/package.json"
     AND EXISTS "${modules}/@fortawesome/fontawesome-free/package.json")
    set(built "${CMAKE_CURRENT_BINARY_DIR}/page/user-index.html")
    add_custom_command(
      OUTPUT "${built}"
      COMMAND "${LAUNCHER_NODE}" "${CMAKE_SOURCE_DIR}/scripts/build-page.mjs" "${source}" "${built}"
      DEPENDS "${source}" "${CMAKE_SOURCE_DIR}/scripts/build-page.mjs" "${CMAKE_SOURCE_DIR}/package-lock.json"
      COMMENT "Building the page with its fonts and icons"
      VERBATIM)
    set(${out_var} "${built}" PARENT_SCOPE)
  else()
    message(WARNING "node or node_modules is missing (run scripts/setup): "
                    "the page is built in without its fonts and icons")
    set(${out_var} "${source}" PARENT_SCOPE)
  endif()
endfunction()
