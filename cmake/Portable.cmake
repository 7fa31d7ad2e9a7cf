# quarnctl-portable: the objects of quarnctl relinked into a binary for any
# x86-64 Linux with glibc 2.35 or later (Ubuntu 22.04 and 24.04, Debian 12
# and 13). What distributions name differently (libstdc++ and libgcc of this
# compiler, fmt, yaml-cpp) is linked in from static archives. What stays
# shared: glibc; libcurl, because Debian's libcurl.a needs LDAP and Kerberos,
# which it ships as shared libraries only, under sonames that differ between
# these distributions, while libcurl.so.4 is the same everywhere; and zlib,
# which every base system has and libcurl loads anyway (a copy linked in
# would be one more to patch, and lintian refuses it). It costs one more
# link, no compile: the .deb, the tarball and the container image all ship
# this binary.
find_library(YAML_CPP_STATIC NAMES libyaml-cpp.a REQUIRED)

add_library(quarnctl_fmt_static STATIC ${PROJECT_SOURCE_DIR}/packaging/portable/fmt_library.cpp)

# The module archives without their link interfaces, which name the shared
# libraries; the group lets them refer to each other in any order.
set(portable_modules ${QUARNCTL_MODULES})
list(FILTER portable_modules INCLUDE REGEX "^src/")
list(TRANSFORM portable_modules REPLACE "^src/" "quarnctl_")
set(portable_archives)
foreach(module ${portable_modules})
  list(APPEND portable_archives $<TARGET_FILE:${module}>)
endforeach()

# arc4random.cpp is an object of its own, not in an archive, so that it is
# linked even though only libstdc++, linked last, calls it.
add_executable(quarnctl-portable ${PROJECT_SOURCE_DIR}/src/main.cpp ${PROJECT_SOURCE_DIR}/packaging/portable/arc4random.cpp)
target_include_directories(quarnctl-portable PRIVATE ${PROJECT_SOURCE_DIR}/src)
add_dependencies(quarnctl-portable ${portable_modules})
target_link_libraries(quarnctl-portable PRIVATE
  -Wl,--start-group ${portable_archives} -Wl,--end-group
  ${YAML_CPP_STATIC} quarnctl_fmt_static CURL::libcurl ZLIB::ZLIB Threads::Threads)
target_link_options(quarnctl-portable PRIVATE -static-libstdc++ -static-libgcc -Wl,-z,relro,-z,now)
