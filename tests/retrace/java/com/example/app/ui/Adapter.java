package com.example.app.ui;

import com.example.app.data.Repository;

public final class Adapter {
  private final Repository repository;

  public Adapter(int seed) {
    repository = new Repository(seed);
  }

  public void bind(String key) {
    String value = repository.load(key);
    System.out.println(value);
  }
}
