import pytest
from stravo.vexa._scope_management.scopes_manager import is_inside_scope


@pytest.fixture(autouse=True)
def no_scope_left_open():
    """Every test starts and ends outside any SDK program scope."""
    assert not is_inside_scope()
    yield
    assert not is_inside_scope(), "a program scope was left open"


@pytest.fixture
def recording_rigsheet():
    """A small machine whose operation callables record through the SDK stand-in (recording_rig)."""
    from recording_rig import recording_rigsheet as build

    return build()
