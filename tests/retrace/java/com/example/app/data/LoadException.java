package com.example.app.data;

public final class LoadException extends IllegalStateException {
  public LoadException(String message) {
    super(message);
  }
}
