// The item types: which class serves which record type, and the registry in
// which the item classes enter themselves.
import type { Item, ItemEngine } from "./Item";

export interface ItemTypeInfo {
  /** Name of the class that serves the record type. */
  className: string;
  /** Name of its base class, when it is not `Item` itself. */
  baseClass?: string;
  /** What `getType()` of an instance answers. */
  type: string;
}

/** Record type → class; "Package" has none: the wrapper's content is loaded instead. */
export const ItemTypes: Record<string, ItemTypeInfo> = {
  Project: { className: "Project", type: "Project" },
  Scene: { className: "Scene", baseClass: "Prefab", type: "Scene" },
  Prefab: { className: "Prefab", type: "Prefab" },
  Mesh: { className: "Mesh", baseClass: "MeshBase", type: "Mesh" },
  Points: { className: "Points", baseClass: "MeshBase", type: "Points" },
  "Mesh Collection": { className: "MeshCollection", type: "MeshCollection" },
  Material: { className: "Material", baseClass: "ImageOwningItem", type: "Material" },
  "Background Shader": { className: "BackgroundShader", baseClass: "ShaderBase", type: "Background Shader" },
  "Vertex Shader": { className: "VertexShader", baseClass: "ShaderBase", type: "Vertex Shader" },
  "Pixel Shader": { className: "PixelShader", baseClass: "ShaderBase", type: "Pixel Shader" },
  Image: { className: "Texture", type: "Texture" },
  "HDR Image": { className: "Texture", type: "Texture" },
  Video: { className: "Video", baseClass: "Texture", type: "Video" },
  CanvasTexture: { className: "CanvasTexture", type: "CanvasTexture" },
  Composition: { className: "Composition", type: "Composition" },
  Particles: { className: "Particles", type: "Particles" },
  "Gaussian Splats": { className: "GaussianSplats", type: "GaussianSplats" },
  Font: { className: "Font", type: "Font" },
  Script: { className: "Script", type: "Script" },
  Audio: { className: "Audio", type: "Audio" },
  "Audio Collection": { className: "AudioCollection", type: "AudioCollection" },
  "Variable Set": { className: "VariableSet", type: "VariableSet" },
};

export type ItemClass = new (record: Record<string, any>, engine: ItemEngine | null, renderer?: any, lodMode?: number) => Item;

const classes = new Map<string, ItemClass>();

/** Item classes register under their record type when their module loads. */
export function registerItemClass(recordType: string, cls: ItemClass): void {
  classes.set(recordType, cls);
}

export function getItemClass(recordType: string): ItemClass | undefined {
  return classes.get(recordType);
}
