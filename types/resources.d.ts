// Text resources the engine bundler inlines.
declare module "*.lua" {
  const text: string;
  export default text;
}
declare module "*?worker-text" {
  const text: string;
  export default text;
}
declare module "@wasm/*" {
  const factory: (options?: Record<string, unknown>) => Promise<any>;
  export default factory;
}
