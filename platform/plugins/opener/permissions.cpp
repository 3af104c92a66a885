// The permission manifest of the opener plugin; its default set also carries the
// addresses open_url may open.
#include "core/permission_data.h"

namespace trellis {

PermissionData opener_permissions() {
  PermissionData data{"opener", {"open_url", "reveal_item_in_dir"}, {"open_path"}, {}};
  std::vector<Json> urls;
  for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) urls.push_back(Json{{"url", pattern}});
  data.scopes.push_back({"allow-default-urls", std::move(urls)});
  return data;
}

}  // namespace trellis
