# The code generator's run, shared by the Linux build and the Windows build (windows/): the
# flags every generated file is made with, and the function that runs soapcpp2 at build time.
# Needs SOAPCPP2 (the program) and SHD_GEN_DIR (where the generated files go).
set(SHD_SOAPCPP2_FLAGS -1 -t -L -x -w -n)

# shd_soapcpp2(<out-dir> <prefix> <definition> <extra flags...>): runs soapcpp2 at build time and
# returns the generated sources in SHD_GEN_<out-dir>. UNTYPED among the extra flags drops
# -t: the code then writes no xsi:type (it still reads messages with and without).
function(shd_soapcpp2 outdir prefix definition)
  set(flags ${SHD_SOAPCPP2_FLAGS})
  set(extra ${ARGN})
  if("UNTYPED" IN_LIST extra)
    list(REMOVE_ITEM flags -t)
    list(REMOVE_ITEM extra UNTYPED)
  endif()
  set(dir ${SHD_GEN_DIR}/${outdir})
  set(outputs ${dir}/${prefix}C.cpp ${dir}/${prefix}H.h ${dir}/${prefix}Stub.h)
  if("-C" IN_LIST extra)
    list(APPEND outputs ${dir}/${prefix}Client.cpp)
  elseif("-S" IN_LIST extra)
    list(APPEND outputs ${dir}/${prefix}Server.cpp)
  elseif(NOT prefix STREQUAL "env")
    list(APPEND outputs ${dir}/${prefix}Client.cpp ${dir}/${prefix}Server.cpp)
  endif()
  if(prefix STREQUAL "env")
    set(names -penv)
  else()
    set(names -p${prefix} -q${prefix})
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${SOAPCPP2} ${flags} ${names} ${extra} -d ${dir} ${definition}
    DEPENDS ${definition}
    COMMENT "soapcpp2 ${prefix} (${outdir})"
    VERBATIM)
  set(SHD_GEN_${outdir} ${outputs} PARENT_SCOPE)
endfunction()
