# Shared by the Python tests: test images and VORK files made by our encoder.
import numpy as np
import pytest


def page(width, height, seed):
    """Blocks, rules and blank bands, like a scanned page (True is black)."""
    random = np.random.default_rng(seed)
    image = np.zeros((height, width), dtype=bool)
    for _ in range(30):
        x, y = random.integers(0, width), random.integers(0, height)
        w, h = random.integers(1, width // 3 + 2), random.integers(1, 12)
        image[y:y + h, x:x + w] = random.random((min(h, height - y), min(w, width - x))) < 0.7
    image[height // 2, :] = True
    return image


@pytest.fixture
def make_page():
    return page


def invalid_file():
    """A 64 x 40 VORK file whose coded data the decoder rejects as invalid after
    at least one good row, found among random bodies behind a valid header (the
    search is seeded, so always the same file)."""
    import vork

    random = np.random.default_rng(1234)
    header = b"VORK" + bytes(12) + bytes([64, 0, 40, 0, 1, 0, 0, 0])
    for _ in range(5000):
        data = header + random.integers(0, 256, 200, dtype=np.uint8).tobytes()
        try:
            vork.decode(data)
        except vork.Error as error:
            if error.code == "invalid-data" and error.result["rows_intact"] > 0:
                return data
    raise AssertionError("no invalid coded data found")


@pytest.fixture
def make_invalid():
    return invalid_file


@pytest.fixture
def load_truncated():
    """Sets Pillow's ImageFile.LOAD_TRUNCATED_IMAGES for one test."""
    from PIL import ImageFile

    before = ImageFile.LOAD_TRUNCATED_IMAGES
    ImageFile.LOAD_TRUNCATED_IMAGES = True
    yield
    ImageFile.LOAD_TRUNCATED_IMAGES = before
