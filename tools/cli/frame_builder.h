#ifndef KAVO_TOOLS_CLI_FRAME_BUILDER_H_
#define KAVO_TOOLS_CLI_FRAME_BUILDER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kavomesh.pb.h"

namespace kavo {

// A frame as kavomesh-cli's publish options describe it. At most one value
// is given; without one the frame carries no unit.
struct FrameOptions {
  uint64_t sequence = 1;
  std::optional<int64_t> timestamp;  // default: now, microseconds
  uint64_t reference_sequence = 0;
  FrameType frame_type = FRAME_TYPE_IFRAME;
  UpdateMode update_mode = UPDATE_MODE_FULL;
  std::string object_id = "object";
  std::vector<double> position;  // x,y,z or x,y,z,qw,qx,qy,qz
  std::vector<double> force;     // fx,fy,fz or fx,fy,fz,tx,ty,tz
  std::vector<double> velocity;  // vx,vy,vz or vx,vy,vz,wx,wy,wz
  std::optional<double> scalar;
  std::string unit;  // of the scalar
  std::optional<std::string> custom_type;
  std::string custom_data;
};

// Turns FrameOptions into a DataFrame. Stateless.
class FrameBuilder {
 public:
  // Returns false with `error` set when the options do not make one frame
  // (two values, a value with the wrong number of components).
  static bool build(const FrameOptions& options, DataFrame* frame,
                    std::string* error);
};

}  // namespace kavo

#endif  // KAVO_TOOLS_CLI_FRAME_BUILDER_H_
