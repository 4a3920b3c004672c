#!/bin/sh
# Generates the message and service modules of the kavomesh package from
# proto/*.proto with Debian's protoc and grpc_python_plugin, and makes their
# imports of one another package-relative.
#   clients/python/generate.sh [OUTPUT_DIR]   (default: clients/python/kavomesh)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
proto_dir=$(cd "$here/../../proto" && pwd)
out=${1:-"$here/kavomesh"}
protoc=${PROTOC:-protoc}
plugin=${GRPC_PYTHON_PLUGIN:-$(command -v grpc_python_plugin || true)}
if [ -z "$plugin" ]; then
  echo "generate.sh: grpc_python_plugin not found (Debian package protobuf-compiler-grpc)" >&2
  exit 1
fi

mkdir -p "$out"
"$protoc" --proto_path="$proto_dir" \
  --python_out="$out" --pyi_out="$out" \
  --grpc_out="$out" --plugin=protoc-gen-grpc="$plugin" \
  kavomesh.proto kavomesh_stream.proto kavomesh_admin.proto

# protoc writes `import kavomesh_pb2 as ...`, which only works with the
# output folder on sys.path; inside the package the import is relative.
for file in "$out"/kavomesh*_pb2.py "$out"/kavomesh*_pb2.pyi "$out"/kavomesh*_pb2_grpc.py; do
  sed -i -E 's/^import (kavomesh[a-z_]*_pb2) as /from . import \1 as /' "$file"
done
