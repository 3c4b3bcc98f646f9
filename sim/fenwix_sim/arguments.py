"""The arguments a verb takes, each declared once.

A verb lists its arguments as a mapping of name to declaration, in the order
``describe`` shows them::

    {"code": Int(300, 699, required=True), "reason": Str()}

A declaration gives both what ``describe`` says about the argument (its
``text``: "integer 300-699", "string") and how the switch checks it: ``Args``
reads a command's args object against the declarations of its verb, in
order, and refuses the first bad member (with bad_request, or with
unsupported_verb for a ``Choice`` marked ``unsupported``).  A member that is
absent or null is not given; a required one that is not given is refused,
any other takes its default.  Members the verb does not declare are ignored.

Rules that tie several arguments together are the verb's own business and
stay in its code.
"""

from __future__ import annotations

import base64
import binascii
import re
from collections.abc import Mapping
from typing import Any

from .model import Refusal

U32_MAX = 2**32 - 1
DTMF_DIGITS = re.compile(r"^[0-9*#A-Da-d]+$")


def bad(verb: str, key: str, expected: str) -> Refusal:
    return Refusal("bad_request", f'{verb}: "{key}" must be {expected}')


def _listed(names: list[str]) -> str:
    """'a, b and c'."""
    return names[0] if len(names) == 1 else f"{', '.join(names[:-1])} and {names[-1]}"


class Arg:
    """One argument: what it takes, whether it must be given, and its default.

    ``note`` is shown after the type in ``describe``: "integer seconds (aor)".
    """

    def __init__(self, *, required: bool = False, default: Any = None, note: str | None = None) -> None:
        self.required = required
        self.default = default
        self.note = note

    @property
    def text(self) -> str:
        """What ``describe`` says the argument takes."""
        return self.kind if self.note is None else f"{self.kind} ({self.note})"

    @property
    def kind(self) -> str:
        raise NotImplementedError

    def check(self, verb: str, key: str, value: Any) -> Any:
        """The value to use for a given (non-null) ``value``, or a Refusal."""
        raise NotImplementedError

    def missing(self, verb: str, key: str) -> Refusal:
        return Refusal("bad_request", f'{verb} needs "{key}"')

    def read(self, verb: str, key: str, data: Mapping[str, Any]) -> Any:
        value = data.get(key)
        if value is None:
            if self.required:
                raise self.missing(verb, key)
            return self.default
        return self.check(verb, key, value)


class Args:
    """A command's args object, checked against the declarations of its verb.

    ``args[key]`` is a declared argument's value (or its default);
    ``args.given(key)`` tells whether the command named ``key`` at all, even
    as null; ``args.data`` is the object as sent.
    """

    def __init__(self, verb: str, value: Any, declared: Mapping[str, Arg]) -> None:
        if value is None:
            value = {}
        if not isinstance(value, dict):
            raise Refusal("bad_request", f"{verb} args must be an object")
        self.verb = verb
        self.data: dict[str, Any] = value
        self.values = {key: arg.read(verb, key, value) for key, arg in declared.items()}

    def __getitem__(self, key: str) -> Any:
        return self.values[key]

    def given(self, key: str) -> bool:
        return key in self.data


# -- what an argument can take -------------------------------------------------------


class Str(Arg):
    """A string; ``called`` is what ``describe`` calls it ("URI string", "channel id").

    A required string must not be empty unless ``empty_ok``.
    """

    def __init__(self, called: str = "string", *, empty_ok: bool = False, **options: Any) -> None:
        super().__init__(**options)
        self.called = called
        self.empty_ok = empty_ok

    @property
    def kind(self) -> str:
        return self.called

    @property
    def nonempty(self) -> bool:
        return self.required and not self.empty_ok

    def missing(self, verb: str, key: str) -> Refusal:
        if self.empty_ok:
            return Refusal("bad_request", f'{verb} needs a string "{key}"')
        return super().missing(verb, key)

    def check(self, verb: str, key: str, value: Any) -> Any:
        if not isinstance(value, str) or (self.nonempty and not value):
            raise bad(verb, key, "a non-empty string" if self.nonempty else "a string")
        return value


class Choice(Arg):
    """One of a few strings.

    With ``unsupported`` a string outside them is refused as a strategy the
    switch does not support (unsupported_verb) rather than as a bad request.
    """

    def __init__(self, *values: str, unsupported: bool = False, **options: Any) -> None:
        super().__init__(**options)
        self.values = values
        self.unsupported = unsupported

    @property
    def kind(self) -> str:
        return "|".join(self.values)

    def check(self, verb: str, key: str, value: Any) -> Any:
        if not isinstance(value, str):
            raise bad(verb, key, "a string")
        if value not in self.values:
            if self.unsupported:
                raise Refusal(
                    "unsupported_verb", f"{verb}: {key} {value!r} is not supported ({' or '.join(self.values)})"
                )
            raise bad(verb, key, " or ".join(f'"{v}"' for v in self.values))
        return value


class Int(Arg):
    """An integer from ``minimum`` to ``maximum`` (None: no upper bound).

    ``bounds`` says how ``describe`` shows them: "shown" ("integer 300-699"),
    "listed" ("1|2") or "hidden" ("integer", for limits that only say how
    wide the switch's field is).  ``step``: the value must be a multiple of it.
    """

    def __init__(
        self,
        minimum: int = 0,
        maximum: int | None = None,
        *,
        step: int | None = None,
        unit: str | None = None,
        bounds: str = "shown",
        **options: Any,
    ) -> None:
        super().__init__(**options)
        if bounds not in ("shown", "listed", "hidden") or (bounds == "listed" and maximum is None):
            raise ValueError(f"bounds {bounds!r} for an integer from {minimum} to {maximum}")
        self.minimum = minimum
        self.maximum = maximum
        self.step = step
        self.unit = unit
        self.bounds = bounds

    @property
    def kind(self) -> str:
        if self.bounds == "listed":
            assert self.maximum is not None
            return "|".join(str(n) for n in range(self.minimum, self.maximum + 1))
        words = "integer"
        if self.bounds == "shown" and self.maximum is not None:
            words += f" {self.minimum}-{self.maximum}"
        if self.step is not None:
            words += f", multiple of {self.step}"
        if self.unit is not None:
            words += f" {self.unit}"
        return words

    def check(self, verb: str, key: str, value: Any) -> Any:
        if (
            isinstance(value, bool)
            or not isinstance(value, int)
            or value < self.minimum
            or (self.maximum is not None and value > self.maximum)
        ):
            upper = f" to {self.maximum}" if self.maximum is not None else " or more"
            raise bad(verb, key, f"an integer from {self.minimum}{upper}")
        if self.step is not None and value % self.step:
            raise bad(verb, key, f"a multiple of {self.step}")
        return value


def seconds(minimum: int = 0, maximum: int = U32_MAX, **options: Any) -> Int:
    """A time-out in whole seconds; by default as long as the switch's 32-bit field allows."""
    return Int(minimum, maximum, unit="seconds", bounds="hidden", **options)


class IntOrInf(Int):
    """A count, or "inf" (in any case) for no end."""

    @property
    def kind(self) -> str:
        return f'{super().kind} or "inf"'

    def check(self, verb: str, key: str, value: Any) -> Any:
        if isinstance(value, str) and value.lower() == "inf":
            return value
        return super().check(verb, key, value)


class Bool(Arg):
    @property
    def kind(self) -> str:
        return "boolean"

    def check(self, verb: str, key: str, value: Any) -> Any:
        if not isinstance(value, bool):
            raise bad(verb, key, "true or false")
        return value


class OnlyTrue(Arg):
    """A switch that is given as true or not at all."""

    @property
    def kind(self) -> str:
        return "true"

    def check(self, verb: str, key: str, value: Any) -> Any:
        if value is not True:
            raise bad(verb, key, "true")
        return value


class BoolOrTone(Arg):
    @property
    def kind(self) -> str:
        return "boolean or tone string"

    def check(self, verb: str, key: str, value: Any) -> Any:
        if not (isinstance(value, bool) or (isinstance(value, str) and value)):
            raise bad(verb, key, "a boolean or a tone string")
        return value


class StrMap(Arg):
    """An object of strings, such as SIP headers or channel variables."""

    @property
    def kind(self) -> str:
        return "object"

    def read(self, verb: str, key: str, data: Mapping[str, Any]) -> Any:
        value = super().read(verb, key, data)
        return {} if value is None else value

    def check(self, verb: str, key: str, value: Any) -> Any:
        if not isinstance(value, dict) or not all(isinstance(v, str) for v in value.values()):
            raise bad(verb, key, "an object of strings")
        return dict(value)


class Base64(Str):
    def __init__(self, **options: Any) -> None:
        super().__init__("base64", **options)

    def check(self, verb: str, key: str, value: Any) -> Any:
        super().check(verb, key, value)
        try:
            base64.b64decode(value, validate=True)
        except (binascii.Error, ValueError):
            raise bad(verb, key, "standard base64") from None
        return value


class Digits(Str):
    """DTMF digits."""

    def __init__(self, **options: Any) -> None:
        super().__init__("string of 0-9 * # A-D", **options)

    def check(self, verb: str, key: str, value: Any) -> Any:
        super().check(verb, key, value)
        if not DTMF_DIGITS.match(value):
            raise Refusal("bad_request", f'{verb}: "{key}" may hold only 0-9, *, # and A-D, not {value!r}')
        return value


class Members(Arg):
    """An object with a few members of its own, each declared like an argument."""

    def __init__(self, members: Mapping[str, Arg], **options: Any) -> None:
        super().__init__(**options)
        self.members = members

    @property
    def kind(self) -> str:
        return "{" + ", ".join(self.members) + "}"

    def check(self, verb: str, key: str, value: Any) -> Any:
        if not isinstance(value, dict):
            raise bad(verb, key, "an object")
        unknown = sorted(set(value) - set(self.members))
        if unknown:
            raise Refusal("bad_request", f"{verb}: {key} takes {_listed(list(self.members))}, not {', '.join(unknown)}")
        return Args(f"{verb} {key}", value, self.members).values


class TransferTarget(Arg):
    """Where a transfer or replacement goes: a URI, or {"aor": ...} for the
    contacts registered at an address-of-record.  The value is (uri, aor)."""

    @property
    def kind(self) -> str:
        return 'URI string or {"aor"}'

    def check(self, verb: str, key: str, value: Any) -> Any:
        if isinstance(value, str) and value:
            return value, None
        if isinstance(value, dict) and isinstance(value.get("aor"), str) and value["aor"]:
            return value["aor"], value["aor"]
        raise bad(verb, key, 'a URI string or {"aor": <address-of-record>}')


class Targets(Arg):
    """A non-empty array of targets, each a URI string or an object."""

    members: str = ""

    @property
    def kind(self) -> str:
        return f"array of URI strings or {{{self.members}}}"

    def missing(self, verb: str, key: str) -> Refusal:
        return bad(verb, key, "a non-empty array")

    def check(self, verb: str, key: str, value: Any) -> Any:
        if not isinstance(value, list) or not value:
            raise self.missing(verb, key)
        return [self.target(verb, target) for target in value]

    def target(self, verb: str, target: Any) -> Any:
        raise NotImplementedError


class DialTargets(Targets):
    """What a dial rings; each target becomes (uri, aor), aor None for a plain URI."""

    members = "uri|aor, to, next_hop, headers"

    def target(self, verb: str, target: Any) -> tuple[str, str | None]:
        if isinstance(target, str) and target:
            return target, None
        if not isinstance(target, dict):
            raise Refusal("bad_request", f"{verb}: each target is a URI string or an object")
        uri, aor = target.get("uri"), target.get("aor")
        if uri is not None and aor is not None:
            raise Refusal("bad_request", f'{verb}: a target names "uri" or "aor", not both')
        if aor is not None:
            if not isinstance(aor, str) or not aor:
                raise Refusal("bad_request", f'{verb}: "aor" must be a non-empty string')
            if "next_hop" in target:
                raise Refusal("bad_request", f'{verb}: an aor target takes no "next_hop"')
            parsed: tuple[str, str | None] = (aor, aor)
        elif isinstance(uri, str) and uri:
            parsed = (uri, None)
        else:
            raise Refusal("bad_request", f'{verb}: a target needs a string "uri" or "aor"')
        headers = target.get("headers")
        if headers is not None and (
            not isinstance(headers, dict) or not all(isinstance(v, str) for v in headers.values())
        ):
            raise Refusal("bad_request", f'{verb}: target "headers" must be an object of strings')
        return parsed


class RouteTargets(Targets):
    """Where a route sends the call, in order; the targets are kept as sent."""

    members = "uri, next_hop, headers, timeout, reroute_after_progress"

    def target(self, verb: str, target: Any) -> Any:
        if isinstance(target, str) and target:
            return target
        if not isinstance(target, dict) or not isinstance(target.get("uri"), str) or not target["uri"]:
            raise Refusal("bad_request", f'{verb}: each target is a URI string or an object with a string "uri"')
        flag = target.get("reroute_after_progress")
        if flag is not None and not isinstance(flag, bool):
            raise Refusal("bad_request", f'{verb}: "reroute_after_progress" must be a boolean')
        timeout = target.get("timeout")
        if timeout is not None and (isinstance(timeout, bool) or not isinstance(timeout, int) or timeout < 0):
            raise Refusal("bad_request", f'{verb}: a target "timeout" must be a non-negative integer')
        return target
