// Names and content types of the item types, used until the full catalogue
// data file is in place.
import type { Datatype } from "./datatypes";

const t = (name: string, contentTypes: string[] = [], extra: Partial<Datatype> = {}): Datatype => ({ name, contentTypes, ...extra });

export const builtinDatatypes: Datatype[] = [
  t("Gaussian Splats", ["model/splat"]),
  t("Project", [], { recursiveLoadStopsHere: true }),
  t("Variable Set"),
  t("Audio", ["audio/mpeg"]),
  t("Binary", ["*"]),
  t("Package", ["application/vnd.ostrel.package"]),
  t("HDR Image", ["image/vnd.radiance"]),
  t("Image", ["image/png", "image/jpeg", "image/avif", "image/heif"]),
  t("Material"),
  t("Scene"),
  t("Prefab"),
  t("Collection"),
  t("Audio Collection"),
  t("Mesh Collection"),
  t("Mesh", ["model/obj", "model/gltf-binary", "model/vnd.usdz+zip", "model/draco", "model/ply", "model/fbx"]),
  t("PDF", ["application/pdf"]),
  t("Script", ["text/x-lua"]),
  t("Animations", ["text/x-animation"]),
  t("Composition"),
  t("Behavior"),
  t("Dataset"),
  t("Particles"),
  t("Background Shader", ["text/x-glsl"]),
  t("Pixel Shader", ["text/x-glsl"]),
  t("Vertex Shader", ["text/x-glsl"]),
  t("Video", ["video/mp4", "video/webm"]),
  t("Archive", ["application/zip"]),
  t("Font", ["font/ttf", "font/otf"]),
];
