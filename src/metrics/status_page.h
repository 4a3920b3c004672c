#ifndef KAVO_METRICS_STATUS_PAGE_H_
#define KAVO_METRICS_STATUS_PAGE_H_

#include <string>

namespace kavo {

// The status page: one self-contained HTML document (styles and script
// inline, no outside assets) that reads /api/status every second and shows
// sessions, clients and channels with their queues and a small chart of
// each channel's frames per second. Names from clients are inserted as
// text, never as markup.
const std::string& statusPageHtml();

}  // namespace kavo

#endif  // KAVO_METRICS_STATUS_PAGE_H_
