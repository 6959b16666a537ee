package com.example.app.data;

public final class Repository {
  private final int seed;

  public Repository(int seed) {
    this.seed = seed;
  }

  public String load(String key) {
    return key + checked(seed);
  }

  private static int checked(int value) {
    if (value == 0) throw new LoadException("no data for seed " + value);
    return value;
  }
}
