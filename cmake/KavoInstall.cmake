# What `cmake --install` lays out (and the .deb carries):
#   bin/                            kavomesh-server, kavomesh-cli, kavomesh-bench
#   etc/kavomesh/kavo_config.json   the configuration the service unit reads
#                                   (/etc/kavomesh when the prefix is /usr)
#   share/kavomesh/proto/           the wire schemas
#   include/kavomesh/               the client library's headers and the
#                                   generated message and stub headers
#   lib*/libkavo_{client,common,proto}.a
#   lib*/cmake/KavoMesh/            find_package(KavoMesh): kavomesh::client
#   lib*/pkgconfig/kavomesh-client.pc
#   lib/systemd/system/kavomesh.service
#   share/doc/kavomesh/README.md
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KAVO_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/kavomesh)
set(KAVO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/KavoMesh)

install(TARGETS kavomesh-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(KAVO_BUILD_TOOLS)
  install(TARGETS kavomesh-cli kavomesh-bench RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The configuration file goes to /etc/kavomesh under the prefix /usr (as
# GNUInstallDirs places sysconfdir) and to <prefix>/etc/kavomesh under any
# other. The choice is made when installing, since a package build installs
# under a prefix other than the one configured.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(kavo_config_dir /etc/kavomesh)
  else()
    set(kavo_config_dir \"\${CMAKE_INSTALL_PREFIX}/etc/kavomesh\")
  endif()
  file(INSTALL DESTINATION \"\${kavo_config_dir}\" TYPE FILE
    FILES \"${PROJECT_SOURCE_DIR}/deploy/kavo_config.json\")
")
install(FILES deploy/systemd/kavomesh.service DESTINATION lib/systemd/system)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kavomesh)

set(KAVO_PROTO_FILES
  proto/kavomesh.proto
  proto/kavomesh_admin.proto
  proto/kavomesh_stream.proto)
install(FILES ${KAVO_PROTO_FILES} DESTINATION ${CMAKE_INSTALL_DATADIR}/kavomesh/proto)

# The client library and the two it stands on, with the headers a device
# program includes.
set_target_properties(kavo_client PROPERTIES EXPORT_NAME client)
set_target_properties(kavo_common PROPERTIES EXPORT_NAME common)
set_target_properties(kavo_proto PROPERTIES EXPORT_NAME proto)
install(TARGETS kavo_client kavo_common kavo_proto
  EXPORT KavoMeshTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${KAVO_INSTALL_INCLUDEDIR})
install(FILES
  src/client/admin_client.h
  src/client/bearer_token_interceptor.h
  src/client/client_status.h
  src/client/connection_security.h
  src/client/frame_json.h
  src/client/frame_subscription.h
  src/client/kavo_client.h
  src/client/publish_stream.h
  src/client/session_metadata.h
  DESTINATION ${KAVO_INSTALL_INCLUDEDIR}/client)
install(FILES
  src/common/cond_var.h
  src/common/mutex.h
  ${PROJECT_BINARY_DIR}/include/generated/common/version.h
  DESTINATION ${KAVO_INSTALL_INCLUDEDIR}/common)
set(KAVO_GENERATED_PROTO_HEADERS)
foreach(proto ${KAVO_PROTO_FILES})
  get_filename_component(stem ${proto} NAME_WE)
  list(APPEND KAVO_GENERATED_PROTO_HEADERS
    ${PROJECT_BINARY_DIR}/proto/${stem}.pb.h
    ${PROJECT_BINARY_DIR}/proto/${stem}.grpc.pb.h)
endforeach()
install(FILES ${KAVO_GENERATED_PROTO_HEADERS} DESTINATION ${KAVO_INSTALL_INCLUDEDIR})

install(EXPORT KavoMeshTargets
  NAMESPACE kavomesh::
  DESTINATION ${KAVO_INSTALL_CMAKEDIR})
configure_package_config_file(cmake/KavoMeshConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KavoMeshConfig.cmake
  INSTALL_DESTINATION ${KAVO_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KavoMeshConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/KavoMeshConfig.cmake
  ${PROJECT_BINARY_DIR}/KavoMeshConfigVersion.cmake
  DESTINATION ${KAVO_INSTALL_CMAKEDIR})

# pkg-config finds the prefix from the file's own place, so the file stays
# right under any --prefix.
set(KAVO_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH KAVO_PC_TO_PREFIX /prefix/${KAVO_PC_DIR} /prefix)
configure_file(cmake/kavomesh-client.pc.in ${PROJECT_BINARY_DIR}/kavomesh-client.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kavomesh-client.pc DESTINATION ${KAVO_PC_DIR})
