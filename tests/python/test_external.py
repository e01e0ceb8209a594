import operator
import threading

import pytest

from Calvora import ExternalObject, PriceWrapper


class SubReference(ExternalObject):
    pass


def message(info):
    return str(info.value)


def bad_reference(text):
    return f"Expected a string with the format `(name, id)`, got '{text}'"


# ---- ExternalObject.from_reference_string -------------------------------------------------------

@pytest.mark.parametrize(
    "text, name, id_",
    [
        ("(catalog.item, 42)", "catalog.item", 42),
        ("catalog.item,42", "catalog.item", 42),
        ("catalog.item , 42", "catalog.item", 42),
        ("(stock-unit_2,7)", "stock-unit_2", 7),
        # Unbalanced parentheses are not removed, and the unanchored search skips them.
        ("(x, 1", "x", 1),
        ("x, 1)", "x", 1),
        ("((x, 1))", "x", 1),
        # Leftmost match, the name as long as it can be at that start; text around is ignored.
        ("a b, 3", "b", 3),
        ("see: shop.item-2 ,\t5 (old)", "shop.item-2", 5),
        ("(a, 1), (b, 2)", "a", 1),
        ("12, 34", "12", 34),
        ("x, 007", "x", 7),
        ("x, 18446744073709551615", "x", 2**64 - 1),
        ("x,\n\n1", "x", 1),
        # Unicode word characters, digits and white space.
        ("caf\u0065\u0301, 5", "caf\u0065\u0301", 5),  # combining acute accent inside the name
        ("\u0301x, 5", "\u0301x", 5),  # a name may even start with a mark
        ("n\u0663m, 4", "n\u0663m", 4),  # Arabic-Indic digit three inside the name
        ("x\u00a0,\u00a03", "x", 3),  # non-breaking spaces around the comma
        ("x\u3000,\u20033", "x", 3),  # ideographic and em spaces
        ("a\u200db, 9", "a\u200db", 9),  # zero-width joiner inside the name
        ("a\u200cb, 9", "a\u200cb", 9),  # zero-width non-joiner
        ("snake\u203fcase, 1", "snake\u203fcase", 1),  # connector punctuation (undertie)
        ("\u0915\u094d\u0937, 8", "\u0915\u094d\u0937", 8),  # Devanagari with a virama
        ("\u65e5\u672c, 2", "\u65e5\u672c", 2),
        # Not word characters: the name starts after them.
        ("x\u00b2y, 1", "y", 1),  # superscript two is a number but not a decimal digit
        ("a\u200bb, 1", "b", 1),  # zero-width space is neither a word character nor white space
        ("a\U0001F600b, 1", "b", 1),
        # A lone surrogate matches nothing but does not stop the search.
        ("\ud800 q, 2", "q", 2),
        ("(x, 1)\ud800", "x", 1),
    ],
)
def test_reference_strings(text, name, id_):
    got = ExternalObject.from_reference_string(text)
    assert type(got) is ExternalObject
    assert got == ExternalObject(name, id_)


@pytest.mark.parametrize(
    "text",
    [
        "()",
        "(x)",
        "",
        "(",
        ")",
        "x 1",
        ", 1",
        "x, ",
        "x; 1",
        "x,,1",
        "x, -1",
        "x\u200b, 1",  # zero-width space is not white space
        "\ud800",
    ],
)
def test_texts_without_a_pair_are_rejected_quoting_the_text(text):
    with pytest.raises(ValueError) as info:
        ExternalObject.from_reference_string(text)
    assert message(info) == bad_reference(text)
    assert not getattr(info.value, "__notes__", None)


@pytest.mark.parametrize(
    "text",
    [
        "x, \u0661\u0662",  # Arabic-Indic digits: decimal digits, but not an id
        "x, 1\u0662",
        "x, \uff11",  # fullwidth digit one
        "x, 18446744073709551616",
        "x, " + "9" * 400,
        "(x, 00000000000000000000018446744073709551616)",
    ],
)
def test_ids_that_are_not_ascii_or_overflow_are_rejected(text):
    with pytest.raises(ValueError) as info:
        ExternalObject.from_reference_string(text)
    assert message(info) == bad_reference(text)


def test_leading_zeros_do_not_count_towards_overflow():
    assert ExternalObject.from_reference_string("x, " + "0" * 50 + "18446744073709551615") == ExternalObject(
        "x", 2**64 - 1
    )


@pytest.mark.parametrize("ob", [None, 5, b"x, 1", ("x", 1), ["x, 1"]])
def test_from_reference_string_needs_a_str(ob):
    with pytest.raises(TypeError):
        ExternalObject.from_reference_string(ob)


def test_str_subclasses_are_read_as_their_text():
    class Text(str):
        def __str__(self):
            return "other, 9"

    assert ExternalObject.from_reference_string(Text("(x, 1)")) == ExternalObject("x", 1)
    with pytest.raises(ValueError) as info:
        ExternalObject.from_reference_string(Text("nothing"))
    assert message(info) == bad_reference("nothing")


def test_long_texts_are_parsed_whole():
    # The time these take against their length (linear, not quadratic) is bench/reference_strings.py's.
    n = 200_000
    texts = [
        "a" * n + ",",  # one run of name characters, then no id
        "a" * n + " " * n + ", x",
        "a-" * n + ", x",
        "a, " * n,
        "a " * n + ", 7",
    ]
    for text in texts[:-1]:
        with pytest.raises(ValueError):
            ExternalObject.from_reference_string(text)
    assert ExternalObject.from_reference_string(texts[-1]) == ExternalObject("a", 7)


def test_from_reference_string_from_many_threads():
    barrier = threading.Barrier(8)
    errors = []

    def work(k):
        try:
            barrier.wait()
            for i in range(500):
                got = ExternalObject.from_reference_string(f"(item.{k}, {i})")
                assert got == ExternalObject(f"item.{k}", i)
                with pytest.raises(ValueError):
                    ExternalObject.from_reference_string(f"item.{k}, \u0661")
        except BaseException as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


# ---- ExternalObject.from_tuple ------------------------------------------------------------------

def test_from_tuple_builds_a_reference():
    assert ExternalObject.from_tuple(("catalog.item", 42)) == ExternalObject("catalog.item", 42)
    assert ExternalObject.from_tuple(ob=("x", 2**64 - 1)) == ExternalObject("x", 2**64 - 1)


@pytest.mark.parametrize(
    "ob, error, text",
    [
        (["x", 1], TypeError, "Expected a tuple with exactly two items"),
        ("x, 1", TypeError, "Expected a tuple with exactly two items"),
        (None, TypeError, "Expected a tuple with exactly two items"),
        (("x",), ValueError, "Expected a tuple with exactly two items"),
        (("x", 1, 2), ValueError, "Expected a tuple with exactly two items"),
        ((), ValueError, "Expected a tuple with exactly two items"),
        (("x", -1), OverflowError, None),
        (("x", 2**64), OverflowError, None),
        (("x", 1.0), TypeError, None),
        ((1, 1), TypeError, None),
    ],
)
def test_from_tuple_errors(ob, error, text):
    with pytest.raises(error) as info:
        ExternalObject.from_tuple(ob)
    if text is not None:
        assert message(info) == text


@pytest.mark.parametrize(
    "call",
    [
        lambda cls: cls.from_tuple(("n", 3)),
        lambda cls: cls.from_reference_string("(n, 3)"),
    ],
    ids=["from_tuple", "from_reference_string"],
)
def test_alternative_constructors_build_the_base_class_even_on_subclasses(call):
    got = call(SubReference)
    assert type(got) is ExternalObject
    assert got == ExternalObject("n", 3)
    assert type(call(SubReference("n", 3))) is ExternalObject  # through an instance too


def test_alternative_constructor_arguments():
    with pytest.raises(TypeError, match=r"from_tuple\(\) missing 1 required positional argument: 'ob'"):
        ExternalObject.from_tuple()
    with pytest.raises(TypeError, match=r"takes 2 positional arguments but 3 were given"):
        ExternalObject.from_reference_string("x, 1", "y, 2")
    with pytest.raises(TypeError, match="unexpected keyword argument 'text'"):
        ExternalObject.from_reference_string(text="x, 1")
    assert ExternalObject.from_reference_string(ob="x, 1") == ExternalObject("x", 1)


def test_alternative_constructor_docstrings():
    for name, doc in [
        ("from_tuple", "from_tuple($cls, ob)\n--\n\nCreate an external object from a tuple of `(name, id)`."),
        (
            "from_reference_string",
            "from_reference_string($cls, ob)\n--\n\nCreate an external object from a string with format "
            "`(name, id)` -- the\nparenthesis are optional, but they MUST match if present.",
        ),
    ]:
        member = getattr(ExternalObject, name)
        assert f"{name}{member.__text_signature__}\n--\n\n{member.__doc__}" == doc


# ---- ExternalObject comparison ------------------------------------------------------------------

@pytest.mark.parametrize(
    "op, name", [(operator.lt, "Lt"), (operator.le, "Le"), (operator.gt, "Gt"), (operator.ge, "Ge")]
)
def test_ordering_operators_refuse(op, name):
    for left, right in [
        (ExternalObject("a", 1), ExternalObject("b", 1)),
        (SubReference("a", 1), ExternalObject("a", 1)),
        (PriceWrapper(1.0), PriceWrapper(2.0)),
    ]:
        with pytest.raises(TypeError) as info:
            op(left, right)
        assert message(info) == f"Invalid cmp operator {name}"


def test_equality_across_subclasses_and_other_types():
    assert SubReference("n", 1) == ExternalObject("n", 1)
    assert not (SubReference("n", 1) != ExternalObject("n", 1))
    assert ExternalObject("n", 1) != ExternalObject("m", 1)
    assert ExternalObject("n", 1) != ("n", 1)
    assert ("n", 1) != ExternalObject("n", 1)
    # Against other types the interpreter's own fallback applies.
    with pytest.raises(TypeError, match="not supported between instances"):
        ExternalObject("n", 1) < ("n", 1)


def test_type_is_immutable_but_subclassable():
    with pytest.raises(TypeError, match="immutable type"):
        ExternalObject.from_tuple = None
    with pytest.raises(TypeError, match="immutable type"):
        ExternalObject.extra = 1

    class Product(ExternalObject):
        pass

    Product.extra = 1  # a subclass is a type of its own
    assert Product("product", 3) == ExternalObject("product", 3)
    assert not hasattr(ExternalObject, "extra")
