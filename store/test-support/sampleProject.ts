// A small project in package form: a project, a scene with a tree, a material
// reached by two link paths, an image, a script and an item no link reaches.
import type { PackageSource } from "./packageWriter";

export const ids = {
  project: "aaaaaaaaaaaaaaaaaaaaaa01",
  scene: "aaaaaaaaaaaaaaaaaaaaaa02",
  material: "aaaaaaaaaaaaaaaaaaaaaa03",
  image: "aaaaaaaaaaaaaaaaaaaaaa04",
  script: "aaaaaaaaaaaaaaaaaaaaaa05",
  unlinked: "aaaaaaaaaaaaaaaaaaaaaa06",
  fRoot: "ffffffffffffffffffffff00",
  fResources: "ffffffffffffffffffffff01",
  fTextures: "ffffffffffffffffffffff02",
  fScripts: "ffffffffffffffffffffff03",
  fOutside: "ffffffffffffffffffffff99",
};

export const scriptText = "\n-- spins the node\nfunction update(dt) end\n";
export const imageBytes = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 1, 2, 3, 4, 5, 6, 7, 8]);
export const audioBytes = new Uint8Array(300).map((_, i) => i & 0xff);

const folder = (id: string, name: string) => ({ _id: id, name });

export function sampleProject(): PackageSource {
  const i = ids;
  return {
    root: i.project,
    type: "Project",
    rootFolder: i.fRoot,
    items: {
      [i.project]: {
        name: "Demo",
        type: "Project",
        folder: folder(i.fRoot, "Demo"),
        fields: [
          { type: "Attribute", name: "Title", datatype: "String", defaultValue: "Untitled" },
          {
            type: "List",
            name: "Scenes",
            elementName: "Scene",
            fields: [
              { type: "Link", usageAs: "Scene", linkableTypes: ["Scene"] },
              { type: "Attribute", name: "Load", datatype: "Boolean", defaultValue: true },
            ],
          },
        ],
        attributes: { Title: "Demo project", "Scenes[0]->Load": true },
        links: [{ to: i.scene, usage: "Scenes[0]->Scene" }],
      },
      [i.scene]: {
        name: "Main",
        type: "Scene",
        folder: folder(i.fRoot, "Demo"),
        fields: [
          {
            type: "Tree",
            name: "Scenegraph",
            childTypes: [
              { typeName: "Object", displayName: "Object", fields: [{ type: "Attribute", name: "Name", datatype: "String", defaultValue: "" }] },
              {
                typeName: "Sphere",
                displayName: "Sphere",
                fields: [
                  { type: "Attribute", name: "Name", datatype: "String", defaultValue: "" },
                  { type: "Link", usageAs: "Material", linkableTypes: ["Material"] },
                ],
              },
            ],
          },
        ],
        attributes: {
          "Scenegraph[0]#usage": "Block",
          "Scenegraph[0]#type": "Object",
          "Scenegraph[0]#id": "b00000000001",
          "Scenegraph[0]->Name": "Spinner",
          "Scenegraph[0]#scripts[0]#usage": "Script",
          "Scenegraph[0]#scripts[0]#id": "s00000000001",
          "Scenegraph[0]#scripts[0]->cam_rotationSpeed": 2.5,
          "Scenegraph[0][0]#usage": "Block",
          "Scenegraph[0][0]#type": "Sphere",
          "Scenegraph[0][0]#id": "b00000000002",
          "Scenegraph[0][0]->Name": "Ball",
          "Scenegraph[1]#usage": "Block",
          "Scenegraph[1]#type": "Sphere",
          "Scenegraph[1]#id": "b00000000003",
          "Scenegraph[1]->Name": "Ball 2",
        },
        links: [
          { to: i.script, usage: "Scenegraph[0]#scripts[0]#item" },
          { to: i.material, usage: "Scenegraph[0][0]->Material" },
          { to: i.material, usage: "Scenegraph[1]->Material" },
        ],
      },
      [i.material]: {
        name: "Red",
        type: "Material",
        folder: folder(i.fResources, "resources"),
        fields: [
          { type: "Attribute", name: "Color", datatype: "Color", defaultValue: { r: 255, g: 255, b: 255, a: 255 } },
          { type: "Link", usageAs: "Albedo", linkableTypes: ["Image"] },
        ],
        attributes: { Color: { r: 255, g: 0, b: 0, a: 255 } },
        links: [{ to: i.image, usage: "Albedo" }],
      },
      [i.image]: {
        name: "title",
        type: "Image",
        mimeType: "image/png",
        filename: "title.png",
        folder: folder(i.fTextures, "textures"),
        fields: [],
        attributes: {},
        links: [],
      },
      [i.script]: {
        name: "spin",
        type: "Script",
        mimeType: "text/x-lua",
        filename: "script.lua",
        folder: folder(i.fScripts, "scripts"),
        fields: [],
        attributes: {},
        links: [],
      },
      [i.unlinked]: {
        name: "jingle",
        type: "Audio",
        mimeType: "audio/mpeg",
        filename: "jingle.mp3",
        folder: folder(i.fResources, "resources"),
        fields: [],
        attributes: {},
        links: [],
      },
    },
    folders: [
      { _id: i.fRoot, name: "Demo", parent: i.fOutside },
      { _id: i.fResources, name: "resources", parent: i.fRoot },
      { _id: i.fTextures, name: "textures", parent: i.fResources },
      { _id: i.fScripts, name: "scripts", parent: i.fResources },
    ],
    files: { [i.script]: scriptText, [i.image]: imageBytes, [i.unlinked]: audioBytes },
  };
}
