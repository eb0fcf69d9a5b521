// Operational failures of the client library: each carries its class name.

export class QvException extends Error {
  constructor(message: string, options?: { cause?: unknown }) {
    super(message, options);
    this.name = new.target.name;
  }
}

export class InvalidArgumentException extends QvException {}
export class InvalidStateException extends QvException {}
export class RuntimeException extends QvException {}
export class LoaderException extends QvException {}
export class QuotaExceededException extends QvException {}
export class AccessDeniedException extends QvException {}
