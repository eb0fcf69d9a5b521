// The benchmark scene: 1,000 unit boxes in a 10 x 10 x 10 grid above a static
// slab, 600 steps of 1/60 s. Shared by every side of bench/physics.
export const Boxes = 1000;
export const Steps = 600;
export const Dt = 1 / 60;

export function boxPosition(i) {
  return { x: (i % 10) * 1.5 - 7, y: 2 + Math.floor(i / 100) * 1.5, z: (Math.floor(i / 10) % 10) * 1.5 - 7 };
}
