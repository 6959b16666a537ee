wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = "package_name=com.example.app&launch_activity=.Main&platform=adr" ..
           "&package_url=http%3A%2F%2F127.0.0.1%2Fapp.apk&run_time=600"
