# cv_proto_library(<target> PROTOS <files...> [DEPS <proto targets...>])
# Generates C++ from *.piqi.proto schema files at build time with protoc.
# All generated headers land in one folder, so schemas import each other by
# their bare file names.
set(CV_PROTO_GEN_DIR ${CMAKE_BINARY_DIR}/gen)
file(MAKE_DIRECTORY ${CV_PROTO_GEN_DIR})
set_property(GLOBAL PROPERTY CV_PROTO_INCLUDE_DIRS "")

function(cv_proto_library target)
  cmake_parse_arguments(P "" "" "PROTOS;DEPS" ${ARGN})
  set(srcs)
  set(hdrs)
  set(include_args)
  # Each schema's own folder is an import root, so that "x.piqi.proto" names
  # the file wherever it lives and protoc writes gen/x.piqi.pb.{h,cc}.
  foreach(p ${P_PROTOS})
    get_filename_component(abs ${p} ABSOLUTE)
    get_filename_component(dir ${abs} DIRECTORY)
    set_property(GLOBAL APPEND PROPERTY CV_PROTO_INCLUDE_DIRS ${dir})
  endforeach()
  get_property(dirs GLOBAL PROPERTY CV_PROTO_INCLUDE_DIRS)
  list(REMOVE_DUPLICATES dirs)
  foreach(d ${dirs})
    list(APPEND include_args -I ${d})
  endforeach()
  foreach(p ${P_PROTOS})
    get_filename_component(abs ${p} ABSOLUTE)
    get_filename_component(base ${p} NAME)
    string(REGEX REPLACE "\\.proto$" "" stem ${base})
    set(cc ${CV_PROTO_GEN_DIR}/${stem}.pb.cc)
    set(h ${CV_PROTO_GEN_DIR}/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${cc} ${h}
      COMMAND protobuf::protoc ${include_args} --cpp_out=${CV_PROTO_GEN_DIR} ${abs}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "protoc ${base}"
      VERBATIM)
    list(APPEND srcs ${cc})
    list(APPEND hdrs ${h})
  endforeach()
  add_library(${target} STATIC ${srcs} ${hdrs})
  target_include_directories(${target} SYSTEM PUBLIC ${CV_PROTO_GEN_DIR})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${P_DEPS})
  # generated code is not held to the project's warning flags
  target_compile_options(${target} PRIVATE -w)
endfunction()
