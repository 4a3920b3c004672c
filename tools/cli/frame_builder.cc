/*
 * Turns the publish options into one DataFrame, or into an error text. build() first rejects more
 * than one value and wrong component counts, then resets the frame, fills its header fields and
 * lets fillUnit() add the single unit. fillUnit() relies on those checks, because it indexes the
 * first three components directly.
 */
#include "cli/frame_builder.h"

#include "common/clock.h"

namespace kavo {
namespace {

// An empty list means the option was not given and passes. Otherwise only the two sizes are
// accepted: five numbers for position give "--position takes 3 or 7 comma-separated numbers, not
// 5".
bool checkSize(const char* name, const std::vector<double>& values,
               std::size_t short_size, std::size_t full_size,
               std::string* error) {
  if (values.empty() || values.size() == short_size ||
      values.size() == full_size) {
    return true;
  }
  *error = std::string("--") + name + " takes " + std::to_string(short_size) +
           " or " + std::to_string(full_size) +
           " comma-separated numbers, not " + std::to_string(values.size());
  return false;
}

// Lets a short list stand for a full one: components beyond its end take the fallback, so a force
// of three numbers gets zero torque.
double at(const std::vector<double>& values, std::size_t index,
          double fallback = 0) {
  return index < values.size() ? values[index] : fallback;
}

// Expects exactly one value to be set. The branches test in a fixed order and the first match
// wins, so a second value would be dropped silently if build() did not refuse it.
void fillUnit(const FrameOptions& options, DataUnit* unit) {
  unit->set_object_id(options.object_id);
  const std::vector<double>& p = options.position;
  const std::vector<double>& f = options.force;
  const std::vector<double>& v = options.velocity;
  if (!p.empty()) {
    unit->set_data_type(DATA_TYPE_POSITION);
    PositionValue* value = unit->mutable_position();
    value->set_x(p[0]);
    value->set_y(p[1]);
    value->set_z(p[2]);
    value->set_qw(at(p, 3, 1.0));  // identity orientation by default
    value->set_qx(at(p, 4));
    value->set_qy(at(p, 5));
    value->set_qz(at(p, 6));
  } else if (!f.empty()) {
    unit->set_data_type(DATA_TYPE_FORCE);
    ForceValue* value = unit->mutable_force();
    value->set_fx(f[0]);
    value->set_fy(f[1]);
    value->set_fz(f[2]);
    value->set_tx(at(f, 3));
    value->set_ty(at(f, 4));
    value->set_tz(at(f, 5));
  } else if (!v.empty()) {
    unit->set_data_type(DATA_TYPE_VELOCITY);
    VelocityValue* value = unit->mutable_velocity();
    value->set_vx(v[0]);
    value->set_vy(v[1]);
    value->set_vz(v[2]);
    value->set_wx(at(v, 3));
    value->set_wy(at(v, 4));
    value->set_wz(at(v, 5));
  } else if (options.scalar) {
    unit->mutable_scalar()->set_value(*options.scalar);
    unit->mutable_scalar()->set_unit(options.unit);
  } else if (options.custom_type) {
    unit->set_data_type(DATA_TYPE_CUSTOM);
    unit->mutable_custom()->set_type_name(*options.custom_type);
    unit->mutable_custom()->set_data(options.custom_data);
  }
}

}  // namespace

bool FrameBuilder::build(const FrameOptions& options, DataFrame* frame,
                         std::string* error) {
  // Each test counts as 0 or 1, so the sum is the number of values given. A scalar of 0 or an
  // empty custom type name still counts, since presence is tested rather than content.
  const int values = !options.position.empty() + !options.force.empty() +
                     !options.velocity.empty() + options.scalar.has_value() +
                     options.custom_type.has_value();
  if (values > 1) {
    *error =
        "give at most one of --position, --force, --velocity, "
        "--scalar and --custom-type";
    return false;
  }
  if (!checkSize("position", options.position, 3, 7, error) ||
      !checkSize("force", options.force, 3, 6, error) ||
      !checkSize("velocity", options.velocity, 3, 6, error)) {
    return false;
  }
  // Comes after all checks, so a failed build leaves the caller's frame as it was; clearing
  // removes units left from earlier use.
  frame->Clear();
  frame->set_frame_type(options.frame_type);
  frame->set_sequence(options.sequence);
  frame->set_reference_sequence(options.reference_sequence);
  frame->set_update_mode(options.update_mode);
  // Tests for presence, so an explicit timestamp of 0 is kept and not replaced by the current
  // time.
  frame->set_timestamp(options.timestamp ? *options.timestamp
                                         : wallClockMicros());
  // With no value the frame has no unit at all, and the object id goes unused.
  if (values == 1) fillUnit(options, frame->add_units());
  return true;
}

}  // namespace kavo
