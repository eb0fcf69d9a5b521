// The WebAssembly physics world built from src/ (build/wasm/physics.js).
declare module "@wasm/physics" {
  export interface PhysicsModule {
    HEAPU8: Uint8Array;
    HEAP32: Int32Array;
    HEAPF32: Float32Array;
    HEAPF64: Float64Array;
    UTF8ToString(ptr: number): string;
    _malloc(bytes: number): number;
    _free(ptr: number): void;
    _pw_scratch(): number;
    _pw_present(): number;
    _pw_timing(): number;
    _pw_init(soft: number): void;
    _pw_reset(soft: number): void;
    _pw_clear(): void;
    _pw_reset_total_time(): void;
    _pw_set_gravity(x: number, y: number, z: number): number;
    _pw_set_debug_mode(mode: number): void;
    _pw_add_body(
      kind: number, handle: number, vertices: number, vertexCount: number, indices: number,
      indexCount: number, assocStart: number, assocStartCount: number, assocSlots: number,
      assocSlotCount: number,
    ): number;
    _pw_remove_body(handle: number): number;
    _pw_reset_body(handle: number): number;
    _pw_set_vector(handle: number, prop: number, x: number, y: number, z: number): number;
    _pw_set_scalar(handle: number, prop: number, value: number): number;
    _pw_set_flag(handle: number, prop: number, value: number): number;
    _pw_apply(handle: number, impulse: number, x: number, y: number, z: number, rx: number, ry: number, rz: number): number;
    _pw_disable_deactivation(handle: number): number;
    _pw_set_transform(handle: number, px: number, py: number, pz: number, qx: number, qy: number, qz: number, qw: number): number;
    _pw_add_constraint(
      handle: number, type: number, body1: number, body2: number, disableCollisions: number,
      useReferenceFrameA: number, useLinearReferenceFrameA: number,
    ): number;
    _pw_remove_constraint(handle: number): number;
    _pw_add_vehicle(handle: number, chassis: number, wheelCount: number, group: number, mask: number): number;
    _pw_remove_vehicle(handle: number): number;
    _pw_set_wheel(handle: number, prop: number, wheel: number, value: number): number;
    _pw_step(dt: number): number;
    _pw_soft_positions(handle: number): number;
    _pw_soft_normals(handle: number): number;
    _pw_raycast(type: number, fx: number, fy: number, fz: number, tx: number, ty: number, tz: number): number;
    _pw_sweep(radius: number, fx: number, fy: number, fz: number, tx: number, ty: number, tz: number): number;
    _pw_debug_vertices(): number;
    _pw_debug_colors(): number;
    _pw_debug_floats(): number;
  }
  export interface PhysicsModuleOptions {
    onLog?: (line: string) => void;
    print?: (text: string) => void;
    printErr?: (text: string) => void;
  }
  const createPhysics: (options?: PhysicsModuleOptions) => Promise<PhysicsModule>;
  export default createPhysics;
}
