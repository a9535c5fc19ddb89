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
