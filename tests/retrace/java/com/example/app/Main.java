package com.example.app;

import com.example.app.ui.Adapter;

public final class Main {
  public static void main(String[] args) {
    Runnable click = () -> new Adapter(args.length).bind("item");
    try {
      click.run();
    } catch (IllegalStateException e) {
      throw new RuntimeException("click failed", e);
    }
  }
}
