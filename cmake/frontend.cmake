# The dashboard: web/ built by Vite (npm ci from the committed lockfile) and
# embedded in the program as generated C++. Any change under web/ rebuilds it.
#   vantorelle_frontend(<generated .cpp>)
# sets VANTORELLE_WEB_DIST to the folder of the built files.
#
# Its types of the API's records, web/src/records.ts, are written by a small
# program of this build (tools/dashboard_types.cpp) from the gateway's record
# tables. The file is committed, so web/ builds on its own with npm; here the
# build writes it afresh and stops, before the dashboard's type check, when
# the committed one differs (target dashboard_types_update takes the fresh
# one).
find_program(NPM_EXECUTABLE npm REQUIRED)

function(vantorelle_dashboard_types stamp)
  set(generated "${CMAKE_CURRENT_BINARY_DIR}/generated/records.ts")
  set(committed "${CMAKE_CURRENT_SOURCE_DIR}/web/src/records.ts")

  # The record tables are headers; beside them the program takes only the
  # sources that write a record, not the gateway's library, which embeds the
  # dashboard built after it.
  set(src "${CMAKE_CURRENT_SOURCE_DIR}/src")
  add_executable(dashboard_types "${CMAKE_CURRENT_SOURCE_DIR}/tools/dashboard_types.cpp"
    "${src}/common/json_writer.cpp" "${src}/common/json_reader.cpp" "${src}/common/utf8.cpp"
    "${src}/common/utc_time.cpp" "${src}/config/json_forms.cpp")
  target_include_directories(dashboard_types PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_compile_options(dashboard_types PRIVATE ${VANTORELLE_WARNINGS})
  target_compile_definitions(dashboard_types PRIVATE BOOST_ASIO_NO_DEPRECATED)
  target_link_libraries(dashboard_types PRIVATE Boost::headers nlohmann_json::nlohmann_json PkgConfig::SRT)

  add_custom_command(OUTPUT "${generated}"
    COMMAND dashboard_types "${generated}"
    DEPENDS dashboard_types
    COMMENT "Writing the dashboard's record types"
    VERBATIM)
  add_custom_command(OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" -DGENERATED=${generated} -DCOMMITTED=${committed} -DSTAMP=${stamp}
            -P "${CMAKE_CURRENT_SOURCE_DIR}/cmake/check_dashboard_types.cmake"
    DEPENDS "${generated}" "${committed}" "${CMAKE_CURRENT_SOURCE_DIR}/cmake/check_dashboard_types.cmake"
    COMMENT "Checking web/src/records.ts against the record tables"
    VERBATIM)
  add_custom_target(dashboard_types_update
    COMMAND "${CMAKE_COMMAND}" -E copy "${generated}" "${committed}"
    DEPENDS "${generated}"
    COMMENT "Taking the record tables' web/src/records.ts"
    VERBATIM)
endfunction()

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

  set(types_checked "${CMAKE_CURRENT_BINARY_DIR}/generated/records.ts.checked")
  vantorelle_dashboard_types("${types_checked}")

  add_custom_command(OUTPUT "${output}"
    COMMAND "${NPM_EXECUTABLE}" run --silent build -- --outDir "${dist}" --emptyOutDir --logLevel warn
    COMMAND "${CMAKE_COMMAND}" -DDIST=${dist} -DOUTPUT=${output}
            -P "${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_frontend.cmake"
    DEPENDS "${installed}" "${types_checked}" ${sources} "${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_frontend.cmake"
    WORKING_DIRECTORY "${web}"
    COMMENT "Building and embedding the dashboard"
    VERBATIM)
endfunction()
