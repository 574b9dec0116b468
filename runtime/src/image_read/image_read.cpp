#include "image_read/image_read.hpp"

#include "base/json/access.hpp"

namespace image_read {

base::json::Value tool_definition() {
  auto parsed = base::json::parse(
      R"({"type":"function","name":"deskloom_read_image",)"
      R"("description":"Read a local PNG, JPEG, GIF, WebP or BMP as an actual image. Prefer this over native image reads for large screenshots: automatically shrinks oversized images, preserves aspect ratio, and returns JPEG pixels to the model. Originals are unchanged. Paths must be inside this workspace or Morvane's local preview directory. Transparency is composited over white. Output may shrink further to fit the transport byte limit.",)"
      R"("inputSchema":{"type":"object","properties":{)"
      R"("path":{"type":"string","minLength":1,"maxLength":4096,"description":"Workspace-relative or absolute local image path."},)"
      R"("max_dimension":{"type":"integer","minimum":256,"maximum":2048,"default":1600,"description":"Maximum output width or height; small images are never enlarged."}},)"
      R"("required":["path"],"additionalProperties":false}})");
  if (!parsed) std::abort();  // the program's own text
  base::json::sort_keys(*parsed);
  return std::move(*parsed);
}

base::Result<base::json::Value> mcp_result(const base::json::Value& answer) {
  const base::json::Object* object = answer.if_object();
  const base::json::Value* data = object ? object->if_contains("data") : nullptr;
  if (!data || !data->is_string()) return base::fail("Image reply is missing pixels");
  const base::json::Value* mime = object->if_contains("mimeType");
  if (!mime || !mime->is_string() || mime->get_string() != "image/jpeg" || data->get_string().size() > max_mcp_base64)
    return base::fail("Invalid or oversized image reply");
  base::json::Value metadata = answer;
  metadata.get_object().erase("data");
  base::json::sort_keys(metadata);
  auto text = base::json::to_compact(metadata);
  if (!text) return base::fail(text.error());
  base::json::Object text_item{{"text", *text}, {"type", "text"}};
  base::json::Object image_item{{"data", *data}, {"mimeType", "image/jpeg"}, {"type", "image"}};
  return base::json::Value(
      base::json::Object{{"content", base::json::Array{text_item, image_item}}, {"isError", false}});
}

}  // namespace image_read
