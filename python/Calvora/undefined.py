"""The undefined sentinel: what the package passes as `undefined` and returns for demands that
have no price."""

from __future__ import annotations


class _UndefinedType:
    """The sentinel returned for demands whose price is undefined."""

    _instance: "_UndefinedType | None" = None

    def __new__(cls) -> "_UndefinedType":
        if cls._instance is None:
            cls._instance = super().__new__(cls)
        return cls._instance

    def __repr__(self) -> str:
        return "Undefined"

    def __bool__(self) -> bool:
        return False

    def __reduce__(self) -> tuple[type["_UndefinedType"], tuple[()]]:
        return (_UndefinedType, ())


Undefined = _UndefinedType()
