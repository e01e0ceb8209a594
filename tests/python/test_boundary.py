"""The boundary between C++ and Python: the module's internal error."""


def test_internal_error_class_derives_from_base_exception():
    # Reached only through a broken invariant; check the class through the C layer's bases.
    import Calvora._lowlevel as low
    names = [c for c in BaseException.__subclasses__() if c.__module__ == "Calvora"]
    assert [c.__name__ for c in names] == ["InternalError"]
    assert not issubclass(names[0], Exception)
    assert low is not None
