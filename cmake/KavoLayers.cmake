# Include roots per library. Sources include each other as "<layer>/<file>.h"
# with src/ as the root, but no library exports src/ itself: that would let
# every user reach every layer. Each library instead exports a root of its
# own in the build tree that holds one link, <layer> -> src/<layer>, so a
# target sees the folders of the libraries it links and no others, and an
# include that crosses the layers against the link order does not compile.
#
# kavo_layer_include_root(<target> <layer>)
function(kavo_layer_include_root target layer)
  set(root ${PROJECT_BINARY_DIR}/include/${layer})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${layer} ${root}/${layer} SYMBOLIC)
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)
endfunction()
