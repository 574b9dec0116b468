/*
 * Uploads pixel images as OpenGL textures and deletes each one with its Texture object. Both ways
 * of creating go through bind_new_texture, which leaves the new texture bound and reports the
 * earlier binding, so that they can upload and then restore it. Without a GPU no GL call is made:
 * create hands out a made-up id and create_grey falls back to it.
 */
#include "gui/textures.hpp"

#include <GL/gl.h>
#include <GL/glext.h>

namespace gui {
namespace {
// Textures are made on the window's thread only.
std::uint64_t made_textures = 0;
}  // namespace

std::uint64_t textures_generation() { return made_textures; }

NewTexture bind_new_texture() {
  ++made_textures;
  NewTexture made;
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  made.previous = previous;
  GLuint id = 0;
  glGenTextures(1, &id);
  made.id = id;
  glBindTexture(GL_TEXTURE_2D, id);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  return made;
}

Texture::~Texture() {
  // A made-up id must not reach GL, where it could name another texture. A real one needs its
  // context still current here.
  if (on_gpu && id != 0) {
    auto name_gl = static_cast<GLuint>(id);
    glDeleteTextures(1, &name_gl);
  }
}

TextureHandle Textures::create(std::string name, const Image& image) {
  auto texture = std::make_shared<Texture>();
  texture->name = std::move(name);
  texture->width = image.width;
  texture->height = image.height;
  ++created_;
  if (!gpu_) {
    texture->id = next_fake_id_++;
    return texture;
  }
  const auto [id, previous] = bind_new_texture();
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  const void* pixels = image.rgba.empty() ? nullptr : image.rgba.data();
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  texture->id = id;
  texture->on_gpu = true;
  return texture;
}

TextureHandle Textures::create_grey(std::string name, const Image& image) {
  if (!gpu_) return create(std::move(name), image);
  std::vector<std::uint8_t> grey_alpha(static_cast<std::size_t>(image.width) * image.height * 2);
  // Four bytes become two: at i = 2, the second pixel, bytes 4 (red) and 7 (alpha) are taken.
  // Pixels missing from a short image stay zero.
  for (std::size_t i = 0; i + 1 < grey_alpha.size() && 2 * i + 3 < image.rgba.size(); i += 2) {
    grey_alpha[i] = image.rgba[2 * i];
    grey_alpha[i + 1] = image.rgba[2 * i + 3];
  }
  auto texture = std::make_shared<Texture>();
  texture->name = std::move(name);
  texture->width = image.width;
  texture->height = image.height;
  ++created_;
  const auto [id, previous] = bind_new_texture();
  // Shaders read grey as red, green and blue, and the second byte as alpha.
  const GLint swizzle[4] = {GL_RED, GL_RED, GL_RED, GL_GREEN};
  glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
  // Rows are packed: three pixels take 6 bytes, where GL's default alignment of 4 would step 8.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RG8, image.width, image.height, 0, GL_RG, GL_UNSIGNED_BYTE, grey_alpha.data());
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  texture->id = id;
  texture->on_gpu = true;
  return texture;
}

}  // namespace gui
