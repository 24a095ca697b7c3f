# Every subsystem folder is one library. Sources are picked up by folder, so
# adding a class never means editing a list here.
#
# Each library has include roots of its own: HEADERS names the folders its
# users see, each under the prefix they include it by ("core" for
# "core/Translator.h"), and PRIVATE_HEADERS those only its own sources see.
# A library's sources see its own roots and those of the libraries it links,
# and nothing else, so that including a higher layer fails to build. A root is
# a folder of the build holding one link per prefix, which keeps the headers
# where they are in the tree.
function(vlx_include_root out root)
  set(links ${ARGN})
  if(NOT links)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  while(links)
    list(POP_FRONT links prefix target)
    file(CREATE_LINK ${target} ${root}/${prefix} SYMBOLIC)
  endwhile()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

function(vlx_add_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS;DEFINES;HEADERS;PRIVATE_HEADERS" ${ARGN})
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
  vlx_include_root(public_root ${CMAKE_BINARY_DIR}/include/${name}/public ${ARG_HEADERS})
  vlx_include_root(private_root ${CMAKE_BINARY_DIR}/include/${name}/private ${ARG_PRIVATE_HEADERS})
  if(has_code)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    target_include_directories(${name} PUBLIC ${public_root} PRIVATE ${private_root})
    if(ARG_DEFINES)
      target_compile_definitions(${name} PUBLIC ${ARG_DEFINES})
    endif()
    # The library's own tests may reach its private headers.
    if(private_root)
      add_library(${name}_internals INTERFACE)
      target_link_libraries(${name}_internals INTERFACE ${name})
      target_include_directories(${name}_internals INTERFACE ${private_root})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    target_include_directories(${name} INTERFACE ${public_root})
  endif()
endfunction()
