"""Tests that drive pages in headless Chromium."""
