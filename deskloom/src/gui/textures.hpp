#pragma once
// Textures created from pixels and shared by handle; the GPU object goes with the last handle.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/image.hpp"

namespace gui {

// Straight-alpha RGBA, rows top to bottom.
using Image = base::image::Image;

// A new GL texture left bound, filtered linearly and clamped at its edges, with the binding it
// replaced; the caller uploads its pixels and then binds `previous` again.
struct NewTexture {
  unsigned int id = 0;
  int previous = 0;
};
NewTexture bind_new_texture();
// How many textures have been made: a frame drawn after a new one is drawn whole (a new texture may
// carry the name of one deleted before it).
std::uint64_t textures_generation();

struct Texture {
  std::string name;
  int width = 0;
  int height = 0;
  std::uintptr_t id = 0;  // the renderer's texture name; 0 never names a texture
  bool on_gpu = false;
  ~Texture();
  Texture() = default;
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;
  void* im_id() const { return reinterpret_cast<void*>(id); }
};
using TextureHandle = std::shared_ptr<Texture>;

class Textures {
 public:
  // `gpu` is false for the headless host: textures then get identities but no GPU memory.
  explicit Textures(bool gpu) : gpu_(gpu) {}
  // Linear filtering, clamped edges, no mipmaps.
  TextureHandle create(std::string name, const Image& image);
  // The same for a picture whose colour is grey (red, green and blue equal in every pixel): it
  // is kept as two bytes a pixel, grey and alpha, half of what `create` holds, and drawn alike.
  TextureHandle create_grey(std::string name, const Image& image);
  std::size_t created() const { return created_; }

 private:
  bool gpu_;
  std::size_t created_ = 0;
  std::uintptr_t next_fake_id_ = 1u << 20;
};

}  // namespace gui
