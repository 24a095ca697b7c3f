# Every subsystem folder is one library. Sources are picked up by folder, so
# adding a class never means editing a list here.
function(vlx_add_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS;DEFINES" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS
         ${dir}/*.cpp ${dir}/*.h ${dir}/*.qrc)
    list(APPEND sources ${found})
  endforeach()
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  set(has_code FALSE)
  foreach(src IN LISTS sources)
    if(src MATCHES "\\.cpp$")
      set(has_code TRUE)
    endif()
  endforeach()
  if(has_code)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    target_include_directories(${name} PUBLIC ${VLX_INCLUDE_DIRS})
    if(ARG_DEFINES)
      target_compile_definitions(${name} PUBLIC ${ARG_DEFINES})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    target_include_directories(${name} INTERFACE ${VLX_INCLUDE_DIRS})
  endif()
endfunction()

set(VLX_INCLUDE_DIRS
    ${PROJECT_SOURCE_DIR}
    ${PROJECT_SOURCE_DIR}/shared/src
    ${PROJECT_SOURCE_DIR}/shared/include
    ${PROJECT_SOURCE_DIR}/client/include
    ${PROJECT_SOURCE_DIR}/client/src
    CACHE INTERNAL "")
