# launcher_require_page_packages(): stops configuring, before anything else is
# looked for, when node or one of the packages is missing.
# launcher_page(OUT_VAR): the page document the program carries: the editable
# frontend/user/user-index.html with the Inter font and the Font Awesome icons
# written in by scripts/build-page.mjs, from the pinned npm packages that
# `bash scripts/setup` installs (`npm ci`). Without node or those packages
# there is no launcher to build: its page would have no icons, not even the
# window's close button. A build whose packages went away after configuring
# fails in scripts/build-page.mjs the same way.
set(LAUNCHER_PAGE_PACKAGES "@fontsource/inter" "@fortawesome/fontawesome-free")

function(launcher_require_page_packages)
  set(modules "${CMAKE_SOURCE_DIR}/node_modules")
  set(install "run `bash scripts/setup` (or `npm ci`) in ${CMAKE_SOURCE_DIR}, then configure again")
  find_program(LAUNCHER_NODE node)
  if(NOT LAUNCHER_NODE)
    message(FATAL_ERROR "node is missing: the launcher's page is built with node and its pinned npm packages. "
                        "Install Node.js and ${install}.")
  endif()
  set(missing "")
  foreach(package IN LISTS LAUNCHER_PAGE_PACKAGES)
    if(NOT EXISTS "${modules}/${package}/package.json")
      list(APPEND missing "${package}")
    endif()
  endforeach()
  if(missing)
    list(JOIN missing ", " missing)
    message(FATAL_ERROR "The page's npm packages are missing from node_modules (${missing}): without them the "
                        "launcher's page has no fonts and no icons, not even the window's close button. "
                        "To install them, ${install}.")
  endif()
endfunction()

function(launcher_page out_var)
  launcher_require_page_packages()
  set(source "${CMAKE_SOURCE_DIR}/frontend/user/user-index.html")
  set(built "${CMAKE_CURRENT_BINARY_DIR}/page/user-index.html")
  add_custom_command(
    OUTPUT "${built}"
    COMMAND "${LAUNCHER_NODE}" "${CMAKE_SOURCE_DIR}/scripts/build-page.mjs" "${source}" "${built}"
    DEPENDS "${source}" "${CMAKE_SOURCE_DIR}/scripts/build-page.mjs" "${CMAKE_SOURCE_DIR}/package-lock.json"
    COMMENT "Building the page with its fonts and icons"
    VERBATIM)
  # The page alone: cmake --build BUILD --target launcher_page.
  add_custom_target(launcher_page DEPENDS "${built}")
  set(${out_var} "${built}" PARENT_SCOPE)
endfunction()
