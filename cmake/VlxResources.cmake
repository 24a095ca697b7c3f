# The programs find their resources (translations, fonts) in "resources"
# beside them: build/bin/resources mirrors resources/, with the launcher's Qt
# translation sources (*.ts) compiled to .qm files there.
set(VLX_RESOURCES_OUT ${CMAKE_BINARY_DIR}/bin/resources)

file(GLOB_RECURSE resource_files CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/resources
     ${PROJECT_SOURCE_DIR}/resources/*)
set(resource_outputs)
foreach(file IN LISTS resource_files)
  if(file MATCHES "\\.ts$")
    continue()
  endif()
  add_custom_command(OUTPUT ${VLX_RESOURCES_OUT}/${file}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PROJECT_SOURCE_DIR}/resources/${file}
            ${VLX_RESOURCES_OUT}/${file}
    DEPENDS ${PROJECT_SOURCE_DIR}/resources/${file}
    VERBATIM)
  list(APPEND resource_outputs ${VLX_RESOURCES_OUT}/${file})
endforeach()

file(GLOB translation_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/resources/translations/*.ts)
set_source_files_properties(${translation_sources} PROPERTIES OUTPUT_LOCATION
                            ${VLX_RESOURCES_OUT}/translations)
qt5_add_translation(translation_outputs ${translation_sources})

add_custom_target(vlx_resources ALL DEPENDS ${resource_outputs} ${translation_outputs})
