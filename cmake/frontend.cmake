# The dashboard: web/ built by Vite (npm ci from the committed lockfile) and
# embedded in the program as generated C++. Any change under web/ rebuilds it.
#   vantorelle_frontend(<generated .cpp>)
# sets VANTORELLE_WEB_DIST to the folder of the built files.
find_program(NPM_EXECUTABLE npm REQUIRED)

function(vantorelle_frontend output)
  set(web "${CMAKE_CURRENT_SOURCE_DIR}/web")
  set(dist "${CMAKE_CURRENT_BINARY_DIR}/web-dist")
  set(VANTORELLE_WEB_DIST "${dist}" PARENT_SCOPE)

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${web}/src/*" "${web}/public/*")
  list(APPEND sources "${web}/index.html" "${web}/vite.config.ts" "${web}/tsconfig.json" "${web}/package.json")

  # npm ci empties node_modules, so its stamp lives there: every build folder
  # shares one install, redone only when the lockfile changes.
  set(installed "${web}/node_modules/.vantorelle-installed")
  add_custom_command(OUTPUT "${installed}"
    COMMAND "${NPM_EXECUTABLE}" ci --no-audit --no-fund --loglevel=error
    COMMAND "${CMAKE_COMMAND}" -E touch "${installed}"
    DEPENDS "${web}/package.json" "${web}/package-lock.json"
    WORKING_DIRECTORY "${web}"
    COMMENT "Installing the dashboard's packages"
    VERBATIM)

  add_custom_command(OUTPUT "${output}"
    COMMAND "${NPM_EXECUTABLE}" run --silent build -- --outDir "${dist}" --emptyOutDir --logLevel warn
    COMMAND "${CMAKE_COMMAND}" -DDIST=${dist} -DOUTPUT=${output}
            -P "${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_frontend.cmake"
    DEPENDS "${installed}" ${sources} "${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_frontend.cmake"
    WORKING_DIRECTORY "${web}"
    COMMENT "Building and embedding the dashboard"
    VERBATIM)
endfunction()
